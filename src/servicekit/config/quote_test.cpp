/*
 * Checks Quote against a table of inputs and the exact quoted text each must produce: plain text,
 * the named escapes, raw control bytes, printable and non-printing UTF-8, and malformed UTF-8 (a
 * lone high byte, a cut-short sequence, an overlong form, a surrogate), which must come out one
 * \xNN per byte.
 */
#include "servicekit/config/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::config {
namespace {

TEST(Quote, EscapesWhatWouldHideOrBreakTheText) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},  // printable UTF-8 kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},      // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero-width space
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xff", R"("\xff")"},                  // invalid UTF-8
      {"\xC3", R"("\xc3")"},                  // cut short
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  for (const auto& c : cases) {
    // Labels a failure with the expected text, because the raw input may not print readably.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmo::config
