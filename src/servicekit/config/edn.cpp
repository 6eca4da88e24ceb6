/*
 * Reads one EDN map into a nlohmann::json object with a single-pass recursive reader. reader holds
 * the text and a byte offset, pos_. Run requires the input to be exactly one map, surrounded only
 * by whitespace and comments. readMap and readValue recurse through nested maps while counting
 * depth, and readString decodes quoted text for both keys and values. Every error goes through
 * fail, which turns the current pos_ into a line and column, so error paths first move pos_ back
 * to the start of the offending token.
 */
#include "servicekit/config/edn.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "servicekit/config/quote.hpp"

namespace velmo::config {
namespace {

constexpr int kMaxDepth = 32;

bool isWhitespace(char c) {
  // Commas count as whitespace, so "{:a 1, :b 2}" and "{:a 1 :b 2}" read the same.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',';
}

// Characters that end a token (symbol, keyword or number).
bool isDelimiter(char c) {
  return isWhitespace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == '(' || c == ')' ||
         c == '"' || c == ';';
}

bool isSymbolChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".*+!-_?$%&=<>/#:'").find(c) != std::string_view::npos;
}

class reader {
 public:
  explicit reader(std::string_view text) : text_(text) {}

  Result<nlohmann::json> Run() {
    skipSpace();
    if (pos_ >= text_.size()) return fail("expected a map, found end of input");
    if (text_[pos_] != '{') return fail("expected a map");
    nlohmann::json root;
    VELMO_RETURN_IF_ERROR(readMap(root, 1));
    skipSpace();
    if (pos_ < text_.size()) return fail("unexpected text after the map");
    return root;
  }

 private:
  Status fail(std::string_view what) const {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Status::Message("edn: " + std::string(what) + " at line " + std::to_string(line) +
                           ", column " + std::to_string(column));
  }

  // A ";" comment runs to the newline, which the next iteration then consumes as whitespace.
  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (isWhitespace(c)) {
        ++pos_;
      } else if (c == ';') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  std::string_view token() {
    const size_t start = pos_;
    while (pos_ < text_.size() && !isDelimiter(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // At "{".
  Status readMap(nlohmann::json& out, int depth) {
    // Run passes depth 1 and each nested map adds one, so 32 levels are allowed and the 33rd
    // opening brace fails.
    if (depth > kMaxDepth) return fail("maps nested too deeply");
    ++pos_;
    out = nlohmann::json::object();
    while (true) {
      skipSpace();
      if (pos_ >= text_.size()) return fail("unterminated map");
      if (text_[pos_] == '}') {
        ++pos_;
        return OkStatus();
      }
      const size_t key_pos = pos_;
      std::string key;
      // The ":" is dropped from the keyword, so :a and "a" name the same key and together count as
      // a duplicate.
      if (text_[pos_] == ':') {
        ++pos_;
        const std::string_view name = token();
        if (name.empty()) return fail("empty keyword");
        for (const char c : name) {
          if (!isSymbolChar(c)) {
            // pos_ moves back so the error points at the start of the keyword, not at its end.
            pos_ = key_pos;
            return fail("invalid keyword");
          }
        }
        key = std::string(name);
      } else if (text_[pos_] == '"') {
        VELMO_RETURN_IF_ERROR(readString(key));
      } else {
        return fail("map keys must be keywords or strings");
      }
      if (out.contains(key)) {
        pos_ = key_pos;
        return fail("duplicate key " + Quote(key));
      }
      skipSpace();
      // This guarantees readValue has a character to look at, since it reads text_[pos_] without a
      // bounds check.
      if (pos_ >= text_.size() || text_[pos_] == '}') return fail("missing value for key");
      nlohmann::json value;
      VELMO_RETURN_IF_ERROR(readValue(value, depth));
      out[key] = std::move(value);
    }
  }

  Status readValue(nlohmann::json& out, int depth) {
    const char c = text_[pos_];
    if (c == '{') return readMap(out, depth + 1);
    if (c == '"') {
      std::string s;
      VELMO_RETURN_IF_ERROR(readString(s));
      out = std::move(s);
      return OkStatus();
    }
    const size_t start = pos_;
    const std::string_view tok = token();
    if (tok.empty()) return fail("unsupported value");
    if (tok == "nil") {
      out = nullptr;
    } else if (tok == "true") {
      out = true;
    } else if (tok == "false") {
      out = false;
    } else if ((tok[0] >= '0' && tok[0] <= '9') ||
               (tok.size() > 1 && (tok[0] == '-' || tok[0] == '+') && tok[1] >= '0' &&
                tok[1] <= '9')) {
      std::string_view digits = tok;
      // A single trailing "N" is accepted and dropped. A leading "+" is removed because from_chars
      // accepts only "-". Example: "9N" reads as 9, while "1.5" fails the end check as an
      // unsupported number.
      if (digits.back() == 'N') digits.remove_suffix(1);
      if (digits[0] == '+') digits.remove_prefix(1);
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // Out-of-range is checked first, so a run of too many digits gets its own message rather
      // than "unsupported number".
      if (ec == std::errc::result_out_of_range) {
        pos_ = start;
        return fail("integer out of range");
      }
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        pos_ = start;
        return fail("unsupported number " + Quote(tok));
      }
      out = n;
    } else {
      pos_ = start;
      return fail("unsupported value " + Quote(tok));
    }
    return OkStatus();
  }

  // At the opening quote.
  Status readString(std::string& out) {
    ++pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return OkStatus();
      // Raw newlines and other bytes are copied as they are; only a backslash starts an escape.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          VELMO_RETURN_IF_ERROR(readUnicodeEscape(out));
          break;
        }
        default:
          // pos_ steps back onto the escape letter so the column points at it, for example the "q"
          // in "\q".
          --pos_;
          return fail("invalid escape in string");
      }
    }
    return fail("unterminated string");
  }

  // After "\u": four hex digits, encoded as UTF-8 (a surrogate half is refused).
  Status readUnicodeEscape(std::string& out) {
    if (pos_ + 4 > text_.size()) return fail("invalid \\u escape");
    unsigned cp = 0;
    const auto [end, ec] = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, cp, 16);
    if (ec != std::errc() || end != text_.data() + pos_ + 4) return fail("invalid \\u escape");
    if (cp >= 0xD800 && cp <= 0xDFFF) return fail("invalid \\u escape");
    pos_ += 4;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return OkStatus();
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

Result<nlohmann::json> ParseEdn(std::string_view text) { return reader(text).Run(); }

}  // namespace velmo::config
