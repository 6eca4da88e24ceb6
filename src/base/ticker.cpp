#include "base/ticker.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmo {

void RunEvery(const Context& ctx, std::chrono::nanoseconds interval,
              const std::function<void()>& pass) {
  // Shared with the cancel callback, which may outlive this frame by a moment.
  struct Stop {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;  // guarded by mu
  };
  auto stop = std::make_shared<Stop>();
  CancelSource* canceller = ctx.Canceller();
  int id = -1;
  if (canceller != nullptr) {
    id = canceller->OnCancel([stop] {
      std::lock_guard<std::mutex> lock(stop->mu);
      stop->stopped = true;
      stop->cv.notify_all();
    });
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(stop->mu);
      if (stop->cv.wait_for(lock, interval, [&] { return stop->stopped; })) break;
    }
    pass();
  }
  if (canceller != nullptr && id >= 0) canceller->Remove(id);
}

}  // namespace velmo
