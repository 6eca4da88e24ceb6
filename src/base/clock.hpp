// The clock seam: services read every time from a Clock so that tests can move time by hand.
#pragma once

#include <atomic>
#include <chrono>

namespace velmo {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time. Safe to call from many threads.
  virtual TimePoint Now() const = 0;
};

// The process-wide system clock.
const Clock& SystemClock();

// A clock that only moves when told to. Safe to call from many threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start.time_since_epoch().count()) {}
  TimePoint Now() const override {
    return TimePoint(TimePoint::duration(now_.load(std::memory_order_acquire)));
  }
  void Set(TimePoint t) { now_.store(t.time_since_epoch().count(), std::memory_order_release); }
  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    now_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count(),
                   std::memory_order_acq_rel);
  }

 private:
  std::atomic<TimePoint::rep> now_;
};

}  // namespace velmo
