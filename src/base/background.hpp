// Background work with an owner. Whoever starts a job holds its handle; Stop (or the handle's
// destruction) cancels the job's context and joins its threads, so nothing the job uses can be
// destroyed underneath it. The composition root keeps the handles after the objects the jobs
// use, so they are stopped first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace velmo {

class BackgroundJob {
 public:
  // Runs `body` on `threads` threads of their own (at least one), each with a context that is
  // cancelled by Stop and by cancelling `parent`. `body` returns once its context is cancelled.
  BackgroundJob(const Context& parent, int threads,
                const std::function<void(const Context&)>& body);
  // Stop().
  ~BackgroundJob();
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Cancels the job's context and waits for every thread to return. Safe to call more than
  // once; call from a thread that is not one of the job's.
  void Stop();

 private:
  std::shared_ptr<CancelSource> cancel_;
  CancelSource* parent_;
  int parent_callback_ = -1;
  std::vector<std::jthread> threads_;
};

// Runs `pass` every `interval` (the first one interval from now) until the job is stopped.
std::unique_ptr<BackgroundJob> StartPeriodic(const Context& parent,
                                             std::chrono::nanoseconds interval,
                                             std::function<void(const Context&)> pass);

// One piece of work taken from a queue: the key it counts against (a target host), and the work.
struct QueueItem {
  std::string key;
  std::function<void(const Context&)> run;
};

struct QueueOptions {
  // Items worked on at once (at least one).
  int concurrency = 1;
  // Items of one key worked on at once; zero or less: no limit per key.
  int per_key = 0;
  // How long an idle worker waits before it asks the queue again.
  std::chrono::nanoseconds poll = std::chrono::seconds(5);
};

// Takes the next item whose key is not in `full_keys` (the keys at their limit), or nullopt when
// none is due. Called under the worker's lock, one call at a time; it logs its own failures and
// answers nullopt for them.
using ClaimFunc = std::function<std::optional<QueueItem>(
    const Context& ctx, const std::vector<std::string>& full_keys)>;

// Works off a queue with `options.concurrency` threads: each claims an item and runs it, and
// claims again at once; a worker that finds nothing waits `options.poll`, or less when another
// worker has just found work or finished an item, or when `*kick` (set here when given; safe to
// call from any thread, also after the job stopped) says new work was queued.
std::unique_ptr<BackgroundJob> StartQueueWorker(const Context& parent, QueueOptions options,
                                                ClaimFunc claim,
                                                std::function<void()>* kick = nullptr);

}  // namespace velmo
