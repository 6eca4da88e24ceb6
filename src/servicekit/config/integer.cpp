/*
 * Parses integer and boolean settings with fixed message formats. ParseInt strips a sign, picks a
 * base from the prefix, and builds the magnitude in uint64 while checking each digit against the
 * base. Only afterward does it check underscore placement and the signed range, so an overflow is
 * reported even when later text is also malformed. ParseBool accepts only exact spellings.
 */
#include "servicekit/config/integer.hpp"

#include <string>

#include "servicekit/config/quote.hpp"

namespace velmo::config {
namespace {

Status syntaxError(std::string_view text) {
  return Status::Message("strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax");
}

Status rangeError(std::string_view text) {
  return Status::Message("strconv.ParseInt: parsing " + Quote(text) + ": value out of range");
}

// Setting bit 0x20 lowercases ASCII letters and leaves digits unchanged; the result is only
// compared against letter ranges.
char lower(char c) { return static_cast<char>(c | 0x20); }

// "_" must sit between two digits, or between a base prefix and a digit.
bool underscoresPlaced(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' anything else
  size_t i = 0;
  // The prefix is skipped and counts as a digit, so "0x_24b" passes. A plain leading "0" is not
  // skipped and is checked as an ordinary digit.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = lower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore fails: "1_" and "0x_" both end with saw == '_'.
  return saw != '_';
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError(text);

  const std::string_view digits_with_prefix = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The size check sends "0x" down the octal path, where "x" is not an octal digit, so it fails
    // as invalid syntax.
    if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;  // a lone "0" is zero in any base
      s.remove_prefix(1);
    }
  }

  // Accumulate as unsigned; overflow is reported as soon as it happens, before later syntax.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return syntaxError(text);
    }
    if (d >= base) return syntaxError(text);
    // This is checked before the multiply so n never wraps, and n may hold values up to
    // UINT64_MAX. So "18446744073709551616" fails here, while "9223372036854775808" fails the
    // signed check below.
    if (n > (UINT64_MAX - d) / base) return rangeError(text);
    n = n * base + d;
  }
  // Placement is checked only when an underscore was seen, and after the loop, so range errors win
  // over misplaced underscores.
  if (underscores && !underscoresPlaced(digits_with_prefix)) return syntaxError(text);
  if (negative) {
    if (n > kLimit) return rangeError(text);
    if (n == kLimit) return INT64_MIN;
    return -static_cast<std::int64_t>(n);
  }
  if (n >= kLimit) return rangeError(text);
  return static_cast<std::int64_t>(n);
}

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return Status::Message("strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax");
}

}  // namespace velmo::config
