/*
 * Shared HTTP helpers: ASCII case folding and whitespace trimming, HTML escaping, a header list
 * kept as ordered name/value pairs, route parameter lookup, RFC 1123 dates, and JSON response
 * writing and request decoding. Header lookups scan the whole list and compare names
 * case-insensitively.
 */
#include "servicekit/server/http.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/json.hpp"

namespace velmo::server {

// Only spaces and tabs are stripped; other whitespace such as CR stays.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only ASCII A-Z, so bytes outside ASCII must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Returns the first matching field. An absent field and an empty value both give an empty view.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// Removes every field of that name, then appends one, so the field moves to the end of the list.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

// Duplicates are kept, and Values returns them in insertion order.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Unlike header names, parameter names compare case-sensitively; the first match wins.
std::string_view ParamByName(const Params& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.name == name) return p.value;
  }
  return {};
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = json::Encode(value);
  body += '\n';
  w.Write(body);
}

std::string FormatHTTPDate(TimePoint t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to whole seconds first keeps a time such as 22:13:20.9 from rounding up. For example,
  // 1700000000 formats as "Tue, 14 Nov 2023 22:13:20 GMT".
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  WriteJSON(w, status, nlohmann::ordered_json{{"error", message}});
}

void WriteOverloaded(ResponseWriter& w) {
  // Retry-After must be set before WriteJSONError writes the status and body.
  w.Header().Set("Retry-After", "1");
  WriteJSONError(w, 503, "service overloaded");
}

std::optional<nlohmann::json> DecodeJSONObject(std::string_view body, size_t limit) {
  // An oversized body is refused before any parsing.
  if (body.size() > limit) return std::nullopt;
  nlohmann::json v;
  if (!json::Parse(body, v)) return std::nullopt;
  // A JSON null counts as an empty object, so "null" yields {} while "[1]" yields nothing.
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return std::nullopt;
  return v;
}

bool DecodeTextMembers(std::string_view body, size_t limit,
                       std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  std::optional<nlohmann::json> v = DecodeJSONObject(body, limit);
  if (!v) return false;
  bool ok = true;
  // Absent or null members leave their target unchanged. A non-string member makes the result
  // false, but the remaining strings are still copied.
  for (const auto& [name, out] : members) {
    const auto it = v->find(name);
    if (it == v->end() || it->is_null()) continue;
    if (!it->is_string()) {
      ok = false;
      continue;
    }
    *out = it->get<std::string>();
  }
  return ok;
}

}  // namespace velmo::server
