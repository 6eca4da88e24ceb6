#include "base/background.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/ticker.hpp"

namespace velmo {

BackgroundJob::BackgroundJob(const Context& parent, int threads,
                             const std::function<void(const Context&)>& body)
    : cancel_(std::make_shared<CancelSource>()), parent_(parent.Canceller()) {
  if (parent_ != nullptr) {
    parent_callback_ = parent_->OnCancel([cancel = cancel_] { cancel->Cancel(); });
  }
  const Context ctx = parent.WithCancel(cancel_);
  threads = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([ctx, body] { body(ctx); });
  }
}

BackgroundJob::~BackgroundJob() { Stop(); }

void BackgroundJob::Stop() {
  cancel_->Cancel();
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  if (parent_ != nullptr && parent_callback_ >= 0) {
    parent_->Remove(parent_callback_);
    parent_callback_ = -1;
  }
}

std::unique_ptr<BackgroundJob> StartPeriodic(const Context& parent,
                                             std::chrono::nanoseconds interval,
                                             std::function<void(const Context&)> pass) {
  return std::make_unique<BackgroundJob>(parent, 1,
                                         [interval, pass = std::move(pass)](const Context& ctx) {
                                           RunEvery(ctx, interval, [&] { pass(ctx); });
                                         });
}

namespace {

// What the workers of one queue share.
struct queueState {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> in_flight;  // guarded by mu; items being worked on, by key
  bool kicked = false;                   // guarded by mu; work was found or a slot came free
};

void workQueue(const Context& ctx, const QueueOptions& options, const ClaimFunc& claim,
               const std::shared_ptr<queueState>& shared) {
  queueState& state = *shared;
  CancelSource* canceller = ctx.Canceller();  // never null: the job gives every thread one
  // The callback may run on the cancelling thread a moment after this worker has returned.
  const int wake = canceller->OnCancel([shared] {
    std::lock_guard<std::mutex> lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state.mu);
  while (!ctx.Cancelled()) {
    std::vector<std::string> full;
    if (options.per_key > 0) {
      for (const auto& [key, n] : state.in_flight) {
        if (n >= options.per_key) full.push_back(key);
      }
    }
    std::optional<QueueItem> item = claim(ctx, full);
    if (!item) {
      state.cv.wait_for(lock, options.poll, [&] { return ctx.Cancelled() || state.kicked; });
      state.kicked = false;
      continue;
    }
    ++state.in_flight[item->key];
    // Another idle worker may find more.
    state.kicked = true;
    state.cv.notify_one();
    lock.unlock();
    item->run(ctx);
    lock.lock();
    if (--state.in_flight[item->key] == 0) state.in_flight.erase(item->key);
    // A key that was at its limit may have due items again.
    state.kicked = true;
    state.cv.notify_all();
  }
  lock.unlock();
  canceller->Remove(wake);
}

}  // namespace

std::unique_ptr<BackgroundJob> StartQueueWorker(const Context& parent, QueueOptions options,
                                                ClaimFunc claim, std::function<void()>* kick) {
  auto state = std::make_shared<queueState>();
  if (kick != nullptr) {
    *kick = [state] {
      std::lock_guard<std::mutex> lock(state->mu);
      state->kicked = true;
      state->cv.notify_one();
    };
  }
  return std::make_unique<BackgroundJob>(
      parent, options.concurrency, [options, claim = std::move(claim), state](const Context& ctx) {
        workQueue(ctx, options, claim, state);
      });
}

}  // namespace velmo
