/*
 * Table-driven tests for ParseInt and ParseBool. Every notation in the header is checked to reach
 * the same value, and the int64 limits are probed in decimal, hex and octal. Each rejected input
 * must produce its exact message, with SCOPED_TRACE naming the failing text.
 */
#include "servicekit/config/integer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "servicekit/config/quote.hpp"

namespace velmo::config {
namespace {

// The closing rows are INT64_MAX and INT64_MIN in hex and octal. "-0x8000000000000000" works only
// because the sign is applied after the unsigned magnitude reaches 2^63.
TEST(ParseInt, AcceptsEveryNotation) {
  // Most rows spell 587 in each base, so a wrong base choice shows up as a wrong value rather than
  // an error.
  const struct {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"587", 587},
      {"+587", 587},
      {"-587", -587},
      {"0x24b", 587},
      {"0X24B", 587},
      {"-0x24b", -587},
      {"0o1113", 587},
      {"0O1113", 587},
      {"01113", 587},  // a leading 0 means octal
      {"00", 0},
      {"0b1001001011", 587},
      {"0B1", 1},
      {"1_000_000", 1000000},
      {"0x_24b", 587},  // "_" may follow the prefix
      {"0_7", 7},
      {"0b_1_0", 2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"0777777777777777777777", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseInt(c.text);
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(*v, c.want);
  }
}

// The range rows check just past INT64_MAX and INT64_MIN and a value past UINT64_MAX. "0587" shows
// that a leading zero forces octal, which makes "8" a bad digit.
TEST(ParseInt, RejectsWithTheExactText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"0587", R"(strconv.ParseInt: parsing "0587": invalid syntax)"},
      {"0o8", R"(strconv.ParseInt: parsing "0o8": invalid syntax)"},
      {"0b2", R"(strconv.ParseInt: parsing "0b2": invalid syntax)"},
      {"0xg", R"(strconv.ParseInt: parsing "0xg": invalid syntax)"},
      {"0x", R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0b", R"(strconv.ParseInt: parsing "0b": invalid syntax)"},
      {"-", R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+-1", R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"--1", R"(strconv.ParseInt: parsing "--1": invalid syntax)"},
      {" 1", R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"1.0", R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {"1e3", R"(strconv.ParseInt: parsing "1e3": invalid syntax)"},
      {"_1", R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"1__0", R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"0x_", R"(strconv.ParseInt: parsing "0x_": invalid syntax)"},
      {"abc", R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"5\n", R"(strconv.ParseInt: parsing "5\n": invalid syntax)"},
      {"9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809",
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"0x10000000000000000",
       R"(strconv.ParseInt: parsing "0x10000000000000000": value out of range)"},
      {"18446744073709551616",
       R"(strconv.ParseInt: parsing "18446744073709551616": value out of range)"},
      // Overflow is noticed before a later bad character.
      {"99999999999999999999x",
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseInt(c.text);
    // ASSERT_FALSE stops the test before status() is read from a result that unexpectedly
    // succeeded.
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.status().message(), c.error);
  }
}

// Accepted spellings are exact: mixed case such as "tRUE", surrounding spaces and other digits are
// all rejected.
TEST(ParseBool, SwitchesAndTheirErrors) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    SCOPED_TRACE(yes);
    EXPECT_EQ(ParseBool(yes).value(), true);
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    SCOPED_TRACE(no);
    EXPECT_EQ(ParseBool(no).value(), false);
  }
  for (std::string_view bad : {"", "yes", "tRUE", " true", "2"}) {
    SCOPED_TRACE(bad);
    Result<bool> v = ParseBool(bad);
    ASSERT_FALSE(v.ok());
    // The expected message is built with Quote, so the test follows whatever escaping Quote
    // applies to the bad input.
    EXPECT_EQ(v.status().message(),
              "strconv.ParseBool: parsing " + Quote(bad) + ": invalid syntax");
  }
}

}  // namespace
}  // namespace velmo::config
