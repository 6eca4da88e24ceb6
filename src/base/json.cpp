/*
 * Writes JSON text by hand over nlohmann values instead of using dump for the whole tree.
 * appendValue walks objects and arrays recursively, sends every string and key through
 * AppendString, and leaves numbers, booleans and null to nlohmann. AppendString escapes
 * HTML-sensitive and control characters, replaces each invalid UTF-8 byte with U+FFFD, and escapes
 * U+2028/U+2029. Parse wraps nlohmann's non-throwing parser.
 */
#include "base/json.hpp"

namespace velmo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so only codes up to 0xFFFF fit; every caller passes a control
// character, '<', '>', '&' or U+2028/9.
void appendEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // E0 followed by less than A0 would encode a value that fits in two bytes.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    // ED followed by A0 or more would encode U+D800 to U+DFFF.
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    // F4 followed by 90 or more would exceed U+10FFFF; F5 and above fall through to 0.
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// A template so that the json and ordered_json overloads share one walk; members come out in the
// order the value iterates them.
template <typename J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    // A discarded value, as left by a failed parse, is written as null rather than passed to dump.
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    default:
      // Numbers, booleans and null: nlohmann's own formatting is exact and cannot fail.
      out += v.dump();
      return;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of characters that need no escaping in one append.
    size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      // Stops at anything needing work: control bytes, non-ASCII bytes, quote, backslash and the
      // three HTML-sensitive characters.
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\' || r == '<' || r == '>' || r == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    // 0x7F reaches the default branch and is copied as is, since only bytes below 0x20 are escaped
    // there.
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    // One replacement per bad byte, then decoding resumes at the next byte; for "\xE2\x82" the
    // lead fails, then the lone continuation fails, giving two U+FFFD.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals; escape them as well.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The third byte is A8 or A9, so its low bit picks U+2028 or U+2029.
      appendEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void Append(std::string& out, const nlohmann::ordered_json& v) { appendValue(out, v); }
void Append(std::string& out, const nlohmann::json& v) { appendValue(out, v); }

std::string Encode(const nlohmann::ordered_json& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string Encode(const nlohmann::json& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

bool Parse(std::string_view text, nlohmann::json& out) {
  // With exceptions off, a parse error yields a discarded value, which is what the return value
  // checks.
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  return !out.is_discarded();
}

bool Parse(std::string_view text, nlohmann::ordered_json& out) {
  out = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
  return !out.is_discarded();
}

}  // namespace velmo::json
