// Periodic background work: a loop that runs a pass every interval until its context is
// cancelled, the way the clean-up and delivery workers run.
#pragma once

#include <chrono>
#include <functional>

#include "base/context.hpp"

namespace velmo {

// Runs `pass` on the calling thread every `interval`, the first time one interval from now, and
// returns once `ctx` is cancelled (at once when it already is). A context that is never cancelled
// keeps the loop going for the life of the process. A pass that outlasts the interval delays the
// next one; passes never overlap.
void RunEvery(const Context& ctx, std::chrono::nanoseconds interval,
              const std::function<void()>& pass);

}  // namespace velmo
