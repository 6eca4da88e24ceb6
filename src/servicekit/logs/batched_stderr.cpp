/*
 * Lines are appended to a shared buffer under mu_, and a writer thread writes the buffer to
 * standard error about a millisecond after its first line. Once the buffer passes kMaxPending, the
 * logging thread writes it out itself. write_mu_ is held for each batch write, so batches written
 * by the writer thread, by loggers or by a flush come out in the order they were taken.
 */
#include "servicekit/logs/batched_stderr.hpp"

#include "servicekit/logs/logger.hpp"

namespace velmo::logs {

BatchedStderr::BatchedStderr() : writer_([this] { run(); }) {
  // Registering drain as the flush makes FlushSink write pending lines at once.
  SetSink([this](std::string_view line) { add(line); }, [this] { drain(); });
}

BatchedStderr::~BatchedStderr() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  arrived_.notify_one();
  // Joining before the last drain means that drain cannot race the writer thread. It writes
  // whatever arrived after the thread's final pass.
  writer_.join();
  drain();
  ResetSink();
}

void BatchedStderr::add(std::string_view line) {
  {
    std::unique_lock lock(mu_);
    if (pending_.size() < kMaxPending) {
      const bool first = pending_.empty();
      pending_ += line;
      lock.unlock();
      // Only the first line of a batch wakes the writer.
      if (first) arrived_.notify_one();
      return;
    }
  }
  // Standard error is not keeping up: this logger waits for it, keeping the order.
  std::lock_guard write_lock(write_mu_);
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  batch += line;
  WriteStderr(batch);
}

void BatchedStderr::run() {
  std::unique_lock lock(mu_);
  while (true) {
    arrived_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // On stop it returns without draining; the destructor drains after the join.
    if (stopping_) return;
    lock.unlock();
    std::this_thread::sleep_for(kGather);
    drain();
    lock.lock();
  }
}

void BatchedStderr::drain() {
  std::lock_guard write_lock(write_mu_);
  std::string batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(pending_);
  }
  WriteStderr(batch);
}

}  // namespace velmo::logs
