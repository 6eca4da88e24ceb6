/*
 * Parses Cookie request headers and formats HTTP dates. RequestCookie walks every Cookie header in
 * order, splits each on ';', trims the pieces, and compares names exactly. It strips one pair of
 * surrounding quotes, then accepts the value only if every byte passes validCookieValueByte; a bad
 * value is skipped and the search goes on. FormatHTTPDate converts to UTC with gmtime_r and fills
 * a fixed-width IMF-fixdate.
 */
#include "servicekit/server/cookie.hpp"

#include <cstdio>
#include <ctime>

namespace velmo::server {
namespace {

// Fixed set of separator bytes, so trimming does not depend on the process locale.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Refuses control bytes, DEL and every byte of 0x80 or above, plus double quote, semicolon and
// backslash; space and comma pass.
bool validCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
}

}  // namespace

std::string FormatHTTPDate(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floors to whole seconds before converting, so sub-second parts are dropped and times before
  // 1970 round down rather than toward zero.
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // A four-digit year gives 29 characters, well inside the buffer.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::string> RequestCookie(const Request& r, std::string_view name) {
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      std::string_view part;
      const size_t semi = line.find(';');
      if (semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      }
      part = trim(part);
      const size_t eq = part.find('=');
      // A piece without '=' is skipped. Only the piece as a whole was trimmed, so "name =v" has
      // the name "name " and does not match.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The size check leaves a lone '"' in place, and it then fails the byte check.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && validCookieValueByte(static_cast<unsigned char>(c));
      // An invalid value does not end the search: "refresh_token=bad\\value; refresh_token=good"
      // yields "good".
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace velmo::server
