// A fixed set of worker threads fed from a bounded queue. Request handles that may block (the
// database, password hashing) run here so that the I/O threads never wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::server {

class WorkerPool {
 public:
  // Starts `threads` workers; at most `max_queued` tasks wait for a free worker.
  WorkerPool(size_t threads, size_t max_queued);
  // Runs the tasks already queued, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. Returns false, without queueing, when the queue is full or the pool is
  // stopping. Safe to call from many threads.
  bool Submit(std::function<void()> task);

  // Stops taking tasks, lets the queued ones run and joins the workers. Idempotent; blocks
  // while a task blocks.
  void Stop();

 private:
  void Run();

  const size_t max_queued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace velmo::server
