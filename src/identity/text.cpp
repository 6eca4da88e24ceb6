#include <algorithm>
#include <iterator>
#include <utility>

#include "identity/identity.hpp"

namespace velmo::identity {
namespace {

// The code point that starts at `s[i]` and its length in bytes. A sequence cut short by the end
// of the text reads as U+FFFD of one byte.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, len};
}

// Unicode white space: the ASCII blanks and controls, NEL, no-break space and the Z-category
// spaces and separators.
bool isSpace(char32_t r) {
  constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                  0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (r >= 0x2000 && r <= 0x200A) return true;
  return std::find(std::begin(kSpaces), std::end(kSpaces), r) != std::end(kSpaces);
}

// The C0 and C1 controls and DEL.
bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto [r, len] = decodeRune(s, 0);
    if (!isSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!isSpace(decodeRune(s, start).first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<std::string_view> CleanEmail(std::string_view raw) {
  const std::string_view email = TrimSpace(raw);
  if (email.size() > kMaxEmailBytes) return std::nullopt;
  const size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == email.size()) return std::nullopt;
  if (email.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < email.size();) {
    const auto [r, len] = decodeRune(email, i);
    if (isSpace(r) || isControl(r)) return std::nullopt;
    i += len;
  }
  return email;
}

}  // namespace velmo::identity
