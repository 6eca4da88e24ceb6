/*
 * Percent-decodes and percent-encodes URL text and parses query strings. unescape serves both
 * PathUnescape and QueryUnescape, which differ only in whether '+' becomes a space. QueryEscape
 * and PathEscape share the unreserved set and appendEscaped but leave different characters as they
 * are. ParseQuery splits on '&' and decodes each pair through QueryUnescape into QueryValues,
 * which keeps names in first-seen order in a vector searched linearly. SplitTarget strips an
 * absolute-form scheme and host and splits off the query, and SetTarget stores the raw and decoded
 * forms on the Request.
 */
#include "servicekit/server/url.hpp"

namespace velmo::server {
namespace {

// Returns the value of one hex digit in either case, or -1, which unescape treats as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Each digit position is checked against the end first, so a trailing "%" or "%4" fails
      // instead of reading past s.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string text = "invalid URL escape \"";
        // substr stops at the end of s, so "x%4" quotes "%4" while "x%zzy" quotes "%zz".
        text += s.substr(i, 3);
        text += '"';
        return Status::WithText(ErrInvalidEscape, std::move(text));
      }
      // For example, "%2f" gives hi 2 and lo 15, so 2*16+15 = 47, which is '/'; "%00" yields a NUL
      // byte.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits, and the loop's ++i then moves past the escape.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The characters both escapers always leave as they are: ASCII letters, digits, '-', '_', '.' and
// '~'.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  // c >> 4 and c & 15 are each 0..15 for an unsigned char; for example, 0xC3 gives "%C3".
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// A shared empty vector, so Values can return a reference even for an absent name.
const std::vector<std::string>& noValues() {
  static const std::vector<std::string> empty;
  return empty;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The cast keeps bytes above 0x7F, such as parts of UTF-8 characters, in 0..255 for the
      // shifts in appendEscaped.
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // These delimiters are kept in paths; '?' and '#' are not among them, so they are escaped.
    switch (c) {
      case '/':
      case '$':
      case '&':
      case '+':
      case ',':
      case ':':
      case ';':
      case '=':
      case '@':
        out.push_back(c);
        continue;
      default:
        break;
    }
    if (unreserved(c)) {
      out.push_back(c);
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string_view QueryValues::Get(std::string_view name) const {
  const auto& values = Values(name);
  // The view points into the stored string.
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

bool QueryValues::Has(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return true;
  }
  return false;
}

const std::vector<std::string>& QueryValues::Values(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.first == name) return e.second;
  }
  return noValues();
}

// Linear search keeps one entry per name, so "b=2&a=1&b=3" stores b before a, with values 2 and 3.
void QueryValues::Add(std::string name, std::string value) {
  for (auto& e : entries_) {
    if (e.first == name) {
      e.second.push_back(std::move(value));
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

QueryValues ParseQuery(std::string_view raw_query, Status* error) {
  QueryValues out;
  Status first;
  // Only the first failure is kept; parsing goes on past each failure.
  auto fail = [&](Status s) {
    if (first.ok()) first = std::move(s);
  };
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    size_t amp = raw_query.find('&');
    // The last pair has no '&' after it; emptying raw_query ends the loop.
    if (amp == std::string_view::npos) {
      raw_query = {};
    } else {
      pair = raw_query.substr(0, amp);
      raw_query.remove_prefix(amp + 1);
    }
    // The whole raw pair, value included, is checked before decoding, so an escaped "%3B" is not
    // caught here.
    if (pair.find(';') != std::string_view::npos) {
      fail(ErrQuerySemicolon);
      continue;
    }
    // Empty pairs from "&&" or a trailing '&' are skipped without an error, while "=x" is kept
    // with an empty name.
    if (pair.empty()) continue;
    std::string_view name = pair;
    std::string_view value;
    // The split is at the first '=' only: "a=b=c" gives name "a" and value "b=c". A pair with no
    // '=' gets an empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto n = QueryUnescape(name);
    if (!n.ok()) {
      fail(n.status());
      continue;
    }
    // A pair is added only when both its parts decode.
    auto v = QueryUnescape(value);
    if (!v.ok()) {
      fail(v.status());
      continue;
    }
    out.Add(std::move(*n), std::move(*v));
  }
  // The Status is written even when parsing succeeds, so a reused Status is reset to OK.
  if (error != nullptr) *error = std::move(first);
  return out;
}

RequestTarget SplitTarget(std::string_view target) {
  RequestTarget t;
  std::string_view rest = target;
  // Absolute form, as proxies send it: keep only the path and query of the URL.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (rest.size() >= scheme.size() && EqualFold(rest.substr(0, scheme.size()), scheme)) {
      rest.remove_prefix(scheme.size());
      // The host ends at the first '/' or '?'.
      size_t slash = rest.find_first_of("/?");
      if (slash == std::string_view::npos) {
        rest = "/";
      } else {
        rest.remove_prefix(slash);
      }
      break;
    }
  }
  size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    t.raw_path = rest;
  } else {
    t.raw_path = rest.substr(0, q);
    t.raw_query = rest.substr(q + 1);
  }
  if (t.raw_path.empty() && q != std::string_view::npos) t.raw_path = "/";
  return t;
}

Status SetTarget(Request& r, std::string_view target) {
  RequestTarget t = SplitTarget(target);
  // On a bad escape the failure returns here, before the raw fields and the target are set.
  VELMO_ASSIGN_OR_RETURN(r.path, PathUnescape(t.raw_path));
  r.raw_path = std::string(t.raw_path);
  r.raw_query = std::string(t.raw_query);
  r.target = std::string(target);
  return OkStatus();
}

}  // namespace velmo::server
