#include "servicekit/config/dotenv.hpp"

#include <string>
#include <unordered_map>

#include "servicekit/config/quote.hpp"

namespace velmo::config {
namespace {

// Error texts show at most this much of the offending line: enough to find it, while a value
// that follows on the line (often a secret) does not end up in the log.
constexpr size_t kNearLimit = 32;

// The bytes that references may copy into the values of one file, all together. A reference
// repeats a value already defined, so a few short lines could otherwise double a value line by
// line until memory runs out; text written out in the file is bounded by the file itself.
constexpr size_t kMaxReferenced = size_t{1} << 20;

// White space within a line.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The bytes of the character starting at text[i]: a whole UTF-8 sequence when one starts there.
std::string_view charAt(std::string_view text, size_t i) {
  size_t n = 1;
  if (static_cast<unsigned char>(text[i]) >= 0xC0) {
    while (n < 4 && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
      ++n;
  }
  return text.substr(i, n);
}

std::string_view near(std::string_view text, size_t from) {
  std::string_view rest = text.substr(from);
  rest = rest.substr(0, rest.find('\n'));
  return rest.substr(0, kNearLimit);
}

class parser {
 public:
  explicit parser(std::string_view text) : text_(text) {}

  Result<std::vector<EnvVar>> Run() {
    while (true) {
      skipBlankAndComments();
      if (pos_ >= text_.size()) break;
      VELMO_ASSIGN_OR_RETURN(std::string name, readName());
      std::string value;
      VELMO_RETURN_IF_ERROR(readValue(name, value));
      define(std::move(name), std::move(value));
    }
    return std::move(vars_);
  }

 private:
  void skipBlankAndComments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (isSpace(c) || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skipToLineEnd();
      } else {
        break;
      }
    }
  }

  void skipToLineEnd() {
    const size_t nl = text_.find('\n', pos_);
    pos_ = nl == std::string_view::npos ? text_.size() : nl;
  }

  Result<std::string> readName() {
    constexpr std::string_view kExport = "export";
    if (text_.substr(pos_, kExport.size()) == kExport && pos_ + kExport.size() < text_.size() &&
        isSpace(text_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    }
    const size_t start = pos_;
    size_t end = start;  // one past the name's last character
    bool trailing_space = false;
    for (size_t i = start; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '=' || c == ':') {
        if (end == start) {
          return Status::Message("empty variable name near " + Quote(near(text_, start)));
        }
        pos_ = i + 1;
        return std::string(text_.substr(start, end - start));
      }
      if (isNameChar(c) && !trailing_space) {
        end = i + 1;
        continue;
      }
      if (isSpace(c) && end > start) {
        trailing_space = true;
        continue;
      }
      // A space inside a name lands here too: the character after it is reported as the space.
      const size_t bad = isNameChar(c) ? end : i;
      return Status::Message("unexpected character " + Quote(charAt(text_, bad)) +
                             " in variable name near " + Quote(near(text_, start)));
    }
    return Status::Message("missing \"=\" after variable name near " + Quote(near(text_, start)));
  }

  Status readValue(const std::string& name, std::string& value) {
    const size_t after_separator = pos_;
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      return readQuoted(name, value);
    }
    size_t line_end = text_.find('\n', after_separator);
    if (line_end == std::string_view::npos) line_end = text_.size();
    std::string_view raw = text_.substr(after_separator, line_end - after_separator);
    // A comment starts at the last "#" that follows white space.
    for (size_t k = raw.size(); k-- > 1;) {
      if (raw[k] == '#' && isSpace(raw[k - 1])) {
        raw = raw.substr(0, k);
        break;
      }
    }
    while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
    pos_ = line_end;
    return expand(name, raw, false, value);
  }

  Status readQuoted(const std::string& name, std::string& value) {
    const char quote = text_[pos_];
    size_t close = std::string_view::npos;
    for (size_t i = pos_ + 1; i < text_.size(); ++i) {
      if (text_[i] == quote && text_[i - 1] != '\\') {
        close = i;
        break;
      }
    }
    // The value itself stays out of the message: it may be a password or a key.
    if (close == std::string_view::npos)
      return Status::Message("unterminated quoted value " + name);
    const std::string_view content = text_.substr(pos_ + 1, close - pos_ - 1);
    if (quote == '"') {
      VELMO_RETURN_IF_ERROR(expand(name, content, true, value));
    } else {
      value = std::string(content);
    }
    pos_ = close + 1;
    while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
    if (pos_ >= text_.size() || text_[pos_] == '\n') return OkStatus();
    if (text_[pos_] == '#') {
      skipToLineEnd();
      return OkStatus();
    }
    return Status::Message("unexpected character " + Quote(charAt(text_, pos_)) +
                           " after quoted value of " + name);
  }

  // Replaces references (and, inside double quotes, escapes) in one pass, so that the output
  // of one rule is never read again by another. Fails once references have copied more than
  // kMaxReferenced bytes in the file.
  Status expand(const std::string& name, std::string_view s, bool double_quoted, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        const char next = s[i + 1];
        if (next == '$') {
          out += '$';
          i += 2;
          continue;
        }
        if (double_quoted) {
          out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
          i += 2;
          continue;
        }
      }
      if (c == '$' && i + 1 < s.size()) {
        const char next = s[i + 1];
        if (next == '(') {
          out += "$(";
          i += 2;
          continue;
        }
        size_t name_start = i + 1;
        const bool braced = next == '{';
        if (braced) ++name_start;
        size_t name_end = name_start;
        while (name_end < s.size() && isRefChar(s[name_end])) ++name_end;
        const bool closed = !braced || (name_end < s.size() && s[name_end] == '}');
        if (name_end > name_start && closed) {
          const std::string_view ref = lookup(s.substr(name_start, name_end - name_start));
          if (ref.size() > kMaxReferenced - referenced_) {
            return Status::Message("value of " + name + " is too long after expanding references");
          }
          referenced_ += ref.size();
          out += ref;
          i = braced ? name_end + 1 : name_end;
          continue;
        }
      }
      out += c;
      ++i;
    }
    return OkStatus();
  }

  std::string_view lookup(std::string_view name) const {
    const auto it = index_.find(std::string(name));
    return it == index_.end() ? std::string_view() : std::string_view(vars_[it->second].value);
  }

  void define(std::string name, std::string value) {
    const auto [it, inserted] = index_.try_emplace(name, vars_.size());
    if (inserted) {
      vars_.push_back({std::move(name), std::move(value)});
    } else {
      vars_[it->second].value = std::move(value);
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<EnvVar> vars_;
  std::unordered_map<std::string, size_t> index_;
  size_t referenced_ = 0;  // bytes copied by references so far; at most kMaxReferenced
};

}  // namespace

Result<std::vector<EnvVar>> ParseDotenv(std::string_view text) {
  // CR LF counts as LF.
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  return parser(normalized).Run();
}

}  // namespace velmo::config
