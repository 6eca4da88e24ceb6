/*
 * Parses duration settings into a signed nanosecond count. ParseDuration picks a grammar by the
 * last character: a trailing "d" goes to parseDays, which takes only a whole, optionally signed
 * number of 24-hour days. Anything else goes to parseStandard, which sums number-and-unit
 * segments. Both paths build an unsigned magnitude checked against kLimit (2^63) and apply the
 * sign last, so INT64_MIN is reachable while INT64_MAX is the positive ceiling. parseStandard
 * quotes with the local quote and a "time:" prefix; parseDays uses config::Quote and has no
 * prefix.
 */
#include "servicekit/config/duration.hpp"

#include <string>

#include "servicekit/config/quote.hpp"

namespace velmo::config {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
constexpr std::uint64_t kHour = 3600ULL * 1000 * 1000 * 1000;

// The quoting of the standard duration messages: '"' and '\\' escaped, every byte of a
// control or non-ASCII character written as \xNN.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Status invalid(std::string_view text) {
  return Status::Message("time: invalid duration " + quote(text));
}

std::uint64_t unitValue(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;  // µs, μs
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return 60ULL * 1000 * 1000 * 1000;
  if (unit == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The standard syntax: [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
Result<Duration> parseStandard(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // This is checked after the sign is removed, so "-0" and "+0" also give zero. "00" does not
  // match here and later fails for lack of a unit.
  if (s == "0") return Duration();
  if (s.empty()) return invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(text);

    // Integer part.
    std::uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // The check comes before the multiply so v * 10 cannot wrap. v may end up equal to kLimit,
      // which only a negative total can use.
      if (v > kLimit / 10) return invalid(text);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid(text);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what 63 bits hold only stop adding precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid(text);  // e.g. ".s"

    // Unit: everything up to the next number.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Status::Message("time: missing unit in duration " + quote(text));
    // The unit runs to the next dot or digit, so stray characters become part of it: "1s " yields
    // unit "s " and "1e3s" yields "e".
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    const std::uint64_t unit = unitValue(unit_text);
    if (unit == 0) {
      return Status::Message("time: unknown unit " + quote(unit_text) + " in duration " +
                             quote(text));
    }
    // Example: for "2562048h", kLimit / kHour is 2562047, so the count is rejected before v * unit
    // could wrap.
    if (v > kLimit / unit) return invalid(text);
    v *= unit;
    // The fraction adds f * unit / scale. For "1.5h", f = 5 and scale = 10, so 5 * 360000000000 is
    // added to the 3600000000000 already in v.
    if (f > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid(text);
    }
    total += v;
    if (total > kLimit) return invalid(text);
  }
  if (negative) {
    if (total == kLimit) return Duration(std::chrono::nanoseconds(INT64_MIN));
    return Duration(std::chrono::nanoseconds(-static_cast<std::int64_t>(total)));
  }
  // "9223372036854775808ns" reaches total = kLimit, which the negative branch accepts but which is
  // one past INT64_MAX here.
  if (total > kLimit - 1) return invalid(text);
  return Duration(std::chrono::nanoseconds(static_cast<std::int64_t>(total)));
}

// A whole number of days: "30d", "-1d".
Result<Duration> parseDays(std::string_view text) {
  const Status bad = Status::Message("invalid duration " + config::Quote(text));
  std::string_view s = text.substr(0, text.size() - 1);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return bad;
  constexpr std::uint64_t kDay = 24 * kHour;
  std::uint64_t days = 0;
  for (const char c : s) {
    if (!isDigit(c)) return bad;
    days = days * 10 + static_cast<std::uint64_t>(c - '0');
    // kLimit / kDay is 106751, and days never exceeds that before the next multiply, so days * 10
    // cannot wrap. "106752d" fails here.
    if (days > kLimit / kDay) return bad;  // no day count this large fits in nanoseconds
  }
  const auto ns = static_cast<std::int64_t>(days * kDay);
  return Duration(std::chrono::nanoseconds(negative ? -ns : ns));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  // Only the last character decides the grammar. "1hd" takes the day path and fails there, while
  // "1d2h" takes the standard path and reports unit "d".
  if (!text.empty() && text.back() == 'd') return parseDays(text);
  return parseStandard(text);
}

}  // namespace velmo::config
