// Lengths of time in the authentication settings (token lifetimes, lockout): a signed count
// of nanoseconds, written as "300ms", "1.5h", "2h45m" or a whole number of days such as "30d".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace velmo::config {

class Duration {
 public:
  constexpr Duration() = default;
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::int64_t Nanoseconds() const { return ns_; }
  constexpr std::chrono::nanoseconds value() const { return std::chrono::nanoseconds(ns_); }

  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  std::int64_t ns_ = 0;
};

// Parses a duration. A text ending in "d" must be a decimal integer (optional sign) before the
// "d" and means that many 24-hour days; anything else fails with `invalid duration "<text>"`.
// Otherwise the text is an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit "ns", "us" (or "µs"), "ms", "s", "m" or "h"; "0" alone is zero.
// Such a text fails with one of
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
// A value outside the signed 64-bit range of nanoseconds is an invalid duration.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace velmo::config
