/*
 * Supplies the process-wide Clock backed by the system clock, built once on first use.
 */
#include "base/clock.hpp"

namespace velmo {
namespace {

class systemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const systemClock clock;
  return clock;
}

}  // namespace velmo
