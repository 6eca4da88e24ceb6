/*
 * Reads Content-Type values. The media type is the text before the first ';', trimmed, validated
 * as tokens and lower-cased. The "; name=value" parameters after it are then walked. Each value is
 * either a token or a quoted string, and a repeated name is an error. IsFormBody compares the
 * parsed type with the form type and drops the error, so malformed parameters still leave a form a
 * form.
 */
#include "servicekit/server/media_type.hpp"

#include <vector>

namespace velmo::server {
namespace {

bool isTSpecial(char c) {
  // These are the MIME tspecials: the characters that end a token.
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}
// Space, control bytes, DEL and every byte at or above 0x80 also fail this test, whether char is
// signed or not.
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }
bool isMIMESpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isMIMESpace(s.front())) s.remove_prefix(1);
  return s;
}
// Takes the longest token prefix and moves `s` past it. An empty result means `s` did not start
// with a token character.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}
// ASCII only, so the result does not depend on the process locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string ParseMediaType(std::string_view v, Status& err) {
  // With no ';', semi is npos and substr takes the whole value.
  const size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  while (!base.empty() && isMIMESpace(base.back())) base.remove_suffix(1);
  base = trimLeft(base);
  std::string media = lower(base);
  {
    std::string_view rest = base;
    const std::string_view type = consumeToken(rest);
    bool ok = !type.empty();
    // For "text/", the type is "text" and the '/' is removed, but the subtype is empty, so the
    // value fails with ErrBadMediaType.
    if (ok && !rest.empty()) {
      ok = rest.front() == '/';
      rest.remove_prefix(1);
      ok = ok && !consumeToken(rest).empty() && rest.empty();
    }
    if (!ok) {
      err = ErrBadMediaType;
      return {};
    }
  }
  if (semi == std::string_view::npos) return media;
  // `rest` starts at the ';', so each round of the loop expects to begin with one.
  std::string_view rest = v.substr(semi);
  std::vector<std::string> seen;
  for (;;) {
    rest = trimLeft(rest);
    if (rest.empty()) break;
    std::string_view p = rest;
    bool ok = p.front() == ';';
    std::string name;
    if (ok) {
      p.remove_prefix(1);
      p = trimLeft(p);
      name = lower(consumeToken(p));
      p = trimLeft(p);
      ok = !name.empty() && !p.empty() && p.front() == '=';
    }
    if (ok) {
      p.remove_prefix(1);
      p = trimLeft(p);
      if (!p.empty() && p.front() == '"') {
        size_t i = 1;
        while (i < p.size() && p[i] != '"') i += (p[i] == '\\') ? 2 : 1;
        ok = i < p.size();
        if (ok) p.remove_prefix(i + 1);
      } else {
        ok = !consumeToken(p).empty();
      }
    }
    if (!ok) {
      // A lone trailing semicolon is tolerated.
      std::string_view t = rest;
      while (!t.empty() && isMIMESpace(t.back())) t.remove_suffix(1);
      // For "text/plain; charset=\"utf-8\";", the round after the first parameter sees only ";".
      // It has no name, but since it trims to ";" the loop ends without an error.
      if (t == ";") break;
      err = ErrBadMediaParameter;
      return media;
    }
    // Names are compared after lower-casing, so "charset" and "Charset" count as the same name.
    for (const auto& s : seen) {
      if (s == name) {
        err = ErrBadMediaParameter;
        return media;
      }
    }
    seen.push_back(std::move(name));
    rest = p;
  }
  return media;
}

bool IsFormBody(const Request& r) {
  // The error is dropped, so a form with malformed parameters is still a form as long as its type
  // parsed.
  Status ignored;
  return ParseMediaType(r.headers.Get("Content-Type"), ignored) == kFormMediaType;
}

}  // namespace velmo::server
