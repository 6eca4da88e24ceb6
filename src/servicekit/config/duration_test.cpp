/*
 * Table-driven tests for ParseDuration and the Duration type. Each case runs inside SCOPED_TRACE
 * so a failure names its input. Accepted texts are compared by their nanosecond count, and
 * rejected texts by their full error message, which pins down both grammars and both quoting
 * styles.
 */
#include "servicekit/config/duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmo::config {
namespace {

using namespace std::chrono_literals;

struct goodCase {
  std::string text;
  std::int64_t ns;
};

TEST(ParseDuration, Accepts) {
  constexpr std::int64_t kHour = 3600LL * 1000 * 1000 * 1000;
  // The boundary rows matter. "2562047h" is the largest whole-hour count that fits and "106751d"
  // is the largest day count. "-9223372036854775808ns" reaches INT64_MIN only because the sign is
  // applied after accumulation. The 19-digit fraction of an hour must still give exactly 1200
  // seconds.
  const goodCase cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5m", 300LL * 1000 * 1000 * 1000},
      {"168h", 168 * kHour},
      {"10s", 10LL * 1000 * 1000 * 1000},
      {"300ms", 300LL * 1000 * 1000},
      {"1.5h", kHour * 3 / 2},
      {"2h45m", 2 * kHour + 45LL * 60 * 1000 * 1000 * 1000},
      {"-1.5h", -kHour * 3 / 2},
      {"+5s", 5LL * 1000 * 1000 * 1000},
      {".5s", 500LL * 1000 * 1000},
      {"5.s", 5LL * 1000 * 1000 * 1000},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // micro sign
      {"1\xCE\xBCs", 1000},  // Greek mu
      {"1h1m1s1ms1us1ns", kHour + 61LL * 1000 * 1000 * 1000 + 1001001},
      {"0.000000001s", 1},
      {"0.3333333333333333333h", 1200LL * 1000 * 1000 * 1000},  // precision past 63 bits is dropped
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h", 2562047 * kHour},
      // Whole days.
      {"30d", 720 * kHour},
      {"1d", 24 * kHour},
      {"0d", 0},
      {"-1d", -24 * kHour},
      {"+2d", 48 * kHour},
      {"106751d", 106751 * 24 * kHour},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // ASSERT rather than EXPECT ends the test before d-> is used on a failed result.
    ASSERT_TRUE(d.ok()) << d.status().message();
    EXPECT_EQ(d->Nanoseconds(), c.ns);
  }
}

struct badCase {
  std::string text;
  std::string error;
};

TEST(ParseDuration, RejectsWithTheExactText) {
  // Rows on the day path expect no "time:" prefix and the Quote escaping, such as "\t". Rows on
  // the standard path show every non-ASCII or control byte as \xNN, for example "\x0a" for a
  // newline.
  const badCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1d2h", R"(time: unknown unit "d" in duration "1d2h")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"h", R"(time: invalid duration "h")"},
      {".s", R"(time: invalid duration ".s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      // Non-ASCII and control bytes are shown as \x escapes, quotes and backslashes escaped.
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1\"\\", R"(time: unknown unit "\"\\" in duration "1\"\\")"},
      {"1\n", R"(time: unknown unit "\x0a" in duration "1\x0a")"},
      // Days take a plain integer only; the message quotes like the rest of the configuration.
      {"1.5d", R"(invalid duration "1.5d")"},
      {"d", R"(invalid duration "d")"},
      {"-d", R"(invalid duration "-d")"},
      {"1hd", R"(invalid duration "1hd")"},
      {"1_0d", R"(invalid duration "1_0d")"},
      {" 1d", R"(invalid duration " 1d")"},
      {"0x10d", R"(invalid duration "0x10d")"},
      {"106752d", R"(invalid duration "106752d")"},
      {"99999999999999999999999d", R"(invalid duration "99999999999999999999999d")"},
      {"1\td", R"(invalid duration "1\td")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    // ASSERT_FALSE stops the test before status() is read from a result that unexpectedly
    // succeeded.
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.status().message(), c.error);
  }
}

// Duration converts implicitly from any chrono duration through duration_cast, compares by its
// nanosecond count, and default-constructs to zero.
TEST(Duration, ConvertsToAndFromChrono) {
  const Duration d(90s);
  EXPECT_EQ(d.Nanoseconds(), 90LL * 1000 * 1000 * 1000);
  EXPECT_EQ(d.value(), 90s);
  EXPECT_EQ(Duration(), Duration(0ns));
  // The ordering comes from the defaulted <=> over the single ns_ field.
  EXPECT_LT(Duration(1ms), Duration(1s));
}

}  // namespace
}  // namespace velmo::config
