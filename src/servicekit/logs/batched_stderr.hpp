// The process's log lines written to standard error in batches by a thread of its own. A line
// is handed over under a lock and written within about a millisecond, so the threads that log
// (the I/O threads above all, one line per request) make no system call for it. Lines keep
// their order, each still ends up whole, and a writer that falls far behind (a blocked
// standard error) makes loggers write for themselves rather than buffer without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velmo::logs {

class BatchedStderr {
 public:
  // Installs itself as the sink (SetSink): construct it before any other thread logs.
  BatchedStderr();
  // Writes what is left and restores the direct sink: destroy it after every thread that logs
  // has stopped.
  ~BatchedStderr();
  BatchedStderr(const BatchedStderr&) = delete;
  BatchedStderr& operator=(const BatchedStderr&) = delete;

  // Lines waiting beyond this are written by the logger itself.
  static constexpr size_t kMaxPending = 1 << 20;
  // How long the writer gathers lines after the first one of a batch arrives.
  static constexpr std::chrono::microseconds kGather{1000};

 private:
  void add(std::string_view line);
  void run();
  // Writes `pending_` (taken under mu_) while holding write_mu_, so batches keep their order.
  void drain();

  std::mutex write_mu_;  // held across each write(2) of a batch
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string pending_;    // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread writer_;     // last: started once the rest exists
};

}  // namespace velmo::logs
