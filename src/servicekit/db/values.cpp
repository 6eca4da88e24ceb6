// Command tags, rows and the text forms of values as PostgreSQL writes and reads them.
// Results come back in text format; the session runs with TimeZone UTC, DateStyle ISO and
// bytea_output hex (set when a connection opens), so each type has one form to parse.
#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "servicekit/db/connection.hpp"
#include "servicekit/db/internal.hpp"

namespace velmo::db {

namespace {

// OIDs of PostgreSQL's built-in bool and bytea types as PQftype reports them.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;

// col is the zero-based column index.
Status scanError(int col, std::string_view why) {
  return Status::Message("can't scan column " + std::to_string(col) + ": " + std::string(why));
}

template <typename Int>
bool parseInt(std::string_view s, Int& out) {
  // Succeeds only if the entire text is consumed and fits Int. So "12x", "", "+1" and out-of-range
  // values all fail.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Converts one non-NULL value into a plain destination.
Status convert(std::string_view text, Oid type, int col, std::string* out) {
  // A bytea column is decoded to its raw bytes; any other type is copied as text.
  if (type == kByteaOid) {
    auto b = detail::ParseByteaHex(text);
    if (!b) return scanError(col, "malformed bytea");
    *out = std::move(*b);
  } else {
    out->assign(text);
  }
  return OkStatus();
}
// The column type is not checked; any text that parses as an integer is accepted, so "1.5" fails.
Status convert(std::string_view text, Oid, int col, int64_t* out) {
  if (!parseInt(text, *out)) return scanError(col, "not a 64-bit integer: " + std::string(text));
  return OkStatus();
}
Status convert(std::string_view text, Oid, int col, int32_t* out) {
  if (!parseInt(text, *out)) return scanError(col, "not a 32-bit integer: " + std::string(text));
  return OkStatus();
}
Status convert(std::string_view text, Oid type, int col, bool* out) {
  // Both the column type and the text are checked, so a text column holding "t" is refused.
  if (type != kBoolOid || (text != "t" && text != "f")) {
    return scanError(col, "not a boolean: " + std::string(text));
  }
  *out = text == "t";
  return OkStatus();
}
Status convert(std::string_view text, Oid, int col, TimePoint* out) {
  // Parsing relies on the session's UTC TimeZone, so offsets come back as "+00".
  auto t = detail::ParseTimestamp(text);
  if (!t) return scanError(col, "not a timestamp: " + std::string(text));
  *out = *t;
  return OkStatus();
}
Status convert(std::string_view text, Oid type, int col, Bytes* out) {
  // Bytes from a non-bytea column take the text as is.
  if (type != kByteaOid) {
    out->data.assign(text);
    return OkStatus();
  }
  auto b = detail::ParseByteaHex(text);
  if (!b) return scanError(col, "malformed bytea");
  out->data = std::move(*b);
  return OkStatus();
}
Status convert(std::string_view text, Oid, int col, std::vector<std::string>* out) {
  auto a = detail::ParseTextArray(text);
  if (!a) return scanError(col, "not a one-dimensional array without NULLs: " + std::string(text));
  *out = std::move(*a);
  return OkStatus();
}

}  // namespace

int64_t Result::RowsAffected() const {
  size_t end = tag_.size();
  size_t start = end;
  while (start > 0 && tag_[start - 1] >= '0' && tag_[start - 1] <= '9') --start;
  if (start == end) return 0;
  int64_t n = 0;
  if (!parseInt(std::string_view(tag_).substr(start), n)) return 0;
  return n;
}

void Rows::Free::operator()(pg_result* r) const { PQclear(r); }

Rows::Rows(pg_result* res) : res_(res) {}

bool Rows::Next() {
  if (!res_) return false;
  // Once past the last row, row_ is pinned to the row count so later scan calls find no current
  // row and further Next calls keep returning false.
  if (row_ + 1 >= PQntuples(res_.get())) {
    row_ = PQntuples(res_.get());
    return false;
  }
  ++row_;
  return true;
}

int Rows::RowCount() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::ColumnCount() const { return res_ ? PQnfields(res_.get()) : 0; }

Status Rows::scan(std::span<const Dest> dest) const {
  // A current row exists only after Next has returned true.
  if (!res_ || row_ < 0 || row_ >= PQntuples(res_.get())) {
    return Status::Message("scan called without a current row");
  }
  const int cols = PQnfields(res_.get());
  // The destination count must equal the column count exactly.
  if (static_cast<size_t>(cols) != dest.size()) {
    return Status::Message("scan: " + std::to_string(dest.size()) + " destinations for " +
                           std::to_string(cols) + " columns");
  }
  for (int c = 0; c < cols; ++c) {
    const bool null = PQgetisnull(res_.get(), row_, c) != 0;
    const std::string_view text(PQgetvalue(res_.get(), row_, c),
                                static_cast<size_t>(PQgetlength(res_.get(), row_, c)));
    const Oid type = PQftype(res_.get(), c);
    Status s = std::visit(
        [&](auto* p) -> Status {
          using D = std::remove_pointer_t<decltype(p)>;
          // Optional-like destinations are recognised by having value_type and has_value(). NULL
          // resets them; otherwise the value is converted into a temporary and assigned only on
          // success, so a failed conversion leaves *p unchanged.
          if constexpr (requires {
                          typename D::value_type;
                          p->has_value();
                        }) {
            if (null) {
              p->reset();
              return OkStatus();
            }
            typename D::value_type v{};
            Status st = convert(text, type, c, &v);
            if (st.ok()) *p = std::move(v);
            return st;
          } else {
            if (null) return scanError(c, "NULL into a non-optional destination");
            return convert(text, type, c, p);
          }
        },
        dest[static_cast<size_t>(c)].target());
    // Stops at the first failing column. Columns before it have already been written.
    if (!s.ok()) return s;
  }
  return OkStatus();
}

namespace detail {

// Days since 1970-01-01 for a civil date, and back (H. Hinnant's algorithms).
static int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the year's end. Tracing the epoch day: y=1969,
  // era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatTimestamp(TimePoint t) {
  using namespace std::chrono;
  // floor rounds toward negative infinity, so for times before the epoch in_day stays
  // non-negative.
  const auto us = floor<microseconds>(t.time_since_epoch());
  const auto days = floor<std::chrono::days>(us);
  const year_month_day ymd{sys_days{days}};
  const auto in_day = us - days;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto frac = (in_day - h - m - s).count();
  char buf[64];
  // The fraction always has six digits and the text ends in "+00", e.g. one and a half seconds
  // into a day prints as "...00:00:01.500000+00".
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld+00",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()),
                static_cast<long long>(frac));
  return buf;
}

// Reads "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]]" (also with 'T'); no offset means UTC.
std::optional<TimePoint> ParseTimestamp(std::string_view s) {
  // num needs exactly len characters inside s before parsing them.
  auto num = [&](size_t pos, size_t len, int& out) {
    return pos + len <= s.size() && parseInt(s.substr(pos, len), out);
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d)) {
    return std::nullopt;
  }
  size_t pos = 10;
  int64_t micros = 0;
  // A date with no time part is read as midnight.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    if (!num(pos + 1, 2, h) || s.size() < pos + 9 || s[pos + 3] != ':' || !num(pos + 4, 2, mi) ||
        s[pos + 6] != ':' || !num(pos + 7, 2, se)) {
      return std::nullopt;
    }
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      // Digits past the sixth are consumed but dropped, and shorter fractions are scaled up: ".5"
      // becomes 500000 microseconds.
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (digits < 6) {
          micros = micros * 10 + (s[pos] - '0');
          ++digits;
        }
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      for (; digits < 6; ++digits) micros *= 10;
    }
  }
  int64_t offset = 0;
  if (pos < s.size()) {
    // The offset is subtracted to reach UTC: "+05:30" gives 19800 seconds, so local 05:30 maps to
    // 00:00 UTC.
    if (s[pos] != '+' && s[pos] != '-') return std::nullopt;
    const int sign = s[pos] == '-' ? -1 : 1;
    int oh = 0, om = 0, os = 0;
    if (!num(pos + 1, 2, oh)) return std::nullopt;
    pos += 3;
    if (pos < s.size()) {
      if (s[pos] != ':' || !num(pos + 1, 2, om)) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size()) {
      if (s[pos] != ':' || !num(pos + 1, 2, os)) return std::nullopt;
      pos += 3;
    }
    // Anything after the offset makes the whole text invalid.
    if (pos != s.size()) return std::nullopt;
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  // The ranges are checked only after everything is parsed; a seconds value of 60 is allowed.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  const int64_t secs =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + se - offset;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::microseconds(micros)));
}

std::string FormatTextArray(const std::vector<std::string>& items) {
  // Every element is quoted, even plain ones, so empty strings, commas and the word NULL survive
  // as strings. Quotes and backslashes are backslash-escaped, e.g. {"a","b,c"}.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Reads the output form of a one-dimensional array: {a,"b c","d\"e"}. NULL elements are refused.
std::optional<std::vector<std::string>> ParseTextArray(std::string_view s) {
  // "{}" yields an empty vector.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 1;
  const size_t end = s.size() - 1;
  if (i == end) return out;
  while (true) {
    std::string item;
    if (s[i] == '"') {
      ++i;
      while (i < end && s[i] != '"') {
        // Inside quotes a backslash makes the next character literal; running out of text there
        // rejects the input.
        if (s[i] == '\\') ++i;
        if (i >= end) return std::nullopt;
        item += s[i++];
      }
      if (i >= end) return std::nullopt;
      ++i;  // closing quote
    } else {
      const size_t start = i;
      while (i < end && s[i] != ',') {
        if (s[i] == '{' || s[i] == '"') return std::nullopt;  // nested or malformed
        ++i;
      }
      item.assign(s.substr(start, i - start));
      // An unquoted NULL is an SQL NULL element and is refused; a quoted "NULL" is a plain string.
      if (item == "NULL") return std::nullopt;
    }
    out.push_back(std::move(item));
    if (i == end) return out;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

std::optional<std::string> ParseByteaHex(std::string_view s) {
  // Requires the "\x" prefix and an even total length. "\x" alone decodes to an empty string.
  if (s.size() < 2 || s[0] != '\\' || s[1] != 'x' || s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((s.size() - 2) / 2);
  for (size_t i = 2; i < s.size(); i += 2) {
    const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace detail

}  // namespace velmo::db
