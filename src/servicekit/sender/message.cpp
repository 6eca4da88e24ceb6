/*
 * Builds the raw MIME message that the SMTP sender submits and supplies the helpers that feed and
 * check it. buildMessage writes the headers, a multipart/alternative with the text and an escaped
 * HTML copy, then one base64 part per attachment, and asks sniffContentType for each attachment's
 * type. The body keeps its bare "\n" line feeds, so a caller runs toCRLF over the whole result
 * before submission. The caller must test header values with addressSafe and fileNameSafe first,
 * because buildMessage copies them into headers as they are.
 */
#include "servicekit/sender/message.hpp"

#include <array>
#include <cctype>
#include <ctime>

#include "base/encoding.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::sender::detail {
namespace {

// Used where a bare line break is appended; most other header lines carry their "\r\n" inside the
// string literal.
constexpr std::string_view kCRLF = "\r\n";
// Base64 bodies are cut into lines of this length: SMTP refuses lines over 998 octets.
constexpr size_t kBase64LineLength = 76;
// Sniffing looks at no more than this many leading bytes.
constexpr size_t kSniffLength = 512;

struct signature {
  std::string_view prefix;
  std::string_view type;
};

// Tried in this order and the first matching prefix wins. The prefixes are compared byte for byte
// against the start of the data, with no case folding.
constexpr std::array<signature, 11> kSignatures{{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\x89PNG\r\n\x1a\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"BM", "image/bmp"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {"PK\x03\x04", "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
}};

// Only `s` is folded to upper case, so `prefix` must already be upper-case ASCII. For example,
// "<!doctype html" matches "<!DOCTYPE HTML".
bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Control bytes count as binary except tab, line feed, form feed, carriage return and 0x1B. DEL
// and every byte from 0x80 up count as text, so UTF-8 passes.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// A header line cannot carry a line break; the subject keeps its words on one line.
std::string singleLine(std::string_view text) {
  // Each CR and each LF becomes its own blank, so "Hi\r\nBcc" becomes "Hi  Bcc" with two blanks.
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The text is escaped first: an app's name or any other text in the message must never become
// markup (a link) in mail sent from the service's address.
std::string htmlBody(std::string_view text) {
  // The escaping runs before the "<br>" tags are added, so the tags the loop inserts are never
  // escaped themselves.
  const std::string escaped = server::HTMLEscape(text);
  std::string out;
  // This only pre-sizes the buffer, with room for about one added tag per eight characters; longer
  // output still grows as needed.
  out.reserve(escaped.size() + escaped.size() / 8);
  for (char c : escaped) {
    if (c == '\n') {
      out += "<br>\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string buildMessage(const messageParts& parts) {
  const std::string& b1 = parts.mixed_boundary;
  const std::string& b2 = parts.alternative_boundary;
  std::string to;
  for (const auto& r : parts.recipients) {
    if (!to.empty()) to += ',';
    to += r;
  }

  std::string m;
  m.reserve(1024 + parts.text.size() * 2);
  m += "Content-Type: multipart/mixed; boundary=\"" + b1 + "\"\r\n";
  m += "Date: " + formatDate(parts.date) + "\r\n";
  m += "MIME-version: 1.0\r\n";
  m += "User-Agent: " + parts.user_agent + "\r\n";
  m += "Content-Language: en-US\r\n";
  m += "To: " + to + "\r\n";
  m += "From: " + parts.from + "\r\n";
  m += "Subject: " + singleLine(parts.subject) + "\r\n";
  // This is the preamble after the blank line that ends the headers. Mail readers that understand
  // MIME skip it.
  m += "\r\nThis is a multi-part message in MIME format.\r\n";
  m += "--" + b1 + "\r\n";
  // The header continues on a second line that starts with a blank, which folds it into the
  // previous line.
  m += "Content-Type: multipart/alternative;\r\n boundary=\"" + b2 + "\"\r\n\r\n";

  // Every body carries UTF-8 text (the sign-off alone has a non-ASCII dash), so the parts are
  // labelled 8bit: a 7bit label would be false for all of them.
  m += "--" + b2 + "\r\n";
  m += "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  m += "\r\n";
  // The text goes in unchanged with its bare "\n"; the toCRLF pass over the finished message turns
  // them into CRLF.
  m += parts.text;
  m += "\r\n\r\n";

  m += "--" + b2 + "\r\n";
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n";
  m += kCRLF;
  m += "<!DOCTYPE html><html><head><meta http-equiv=\"content-type\" "
       "content=\"text/html; charset=UTF-8\"></head><body>";
  m += htmlBody(parts.text);
  m += "</body></html>";
  m += "\r\n\r\n--" + b2 + "--\r\n";

  // Each attachment is its own part of the outer mixed body. The type is sniffed from the decoded
  // bytes, while the body is the base64 text as it was received.
  for (const auto& a : parts.attachments) {
    m += "--" + b1 + "\r\n";
    m += "Content-Type: " + sniffContentType(a.decoded) + "; name=\"" + a.name + "\"\r\n";
    m += "Content-Disposition: attachment; filename=\"" + a.name + "\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    // For example, 120 base64 characters give a line of 76 and a line of 44 joined by one CRLF. An
    // empty base64 string writes no lines, only the CRLF that follows.
    for (size_t i = 0; i < a.base64.size(); i += kBase64LineLength) {
      if (i > 0) m += kCRLF;
      m += std::string_view(a.base64).substr(i, kBase64LineLength);
    }
    m += kCRLF;
  }
  // The closing delimiter ends the message with no line break after it.
  m += "\r\n\r\n--" + b1 + "--";
  return m;
}

// Encodes 30 random bytes as hex, giving 60 characters. A new pair is made for each message so
// that neither boundary is likely to occur in the content.
std::string newBoundary() { return HexEncode(RandomBytes(30)); }

// The time is truncated to whole seconds and broken down in UTC by gmtime_r, so the zone is always
// written as "+0000".
std::string formatDate(TimePoint t) {
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The longest output, such as "Tue, 15 Dec 2026 21:49:28 +0000", has 31 characters, which fits
  // in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Checks run in this order: the fixed signatures, the RIFF/WEBP test, HTML after any leading
// whitespace, and finally the binary-byte scan. Only the first 512 bytes are ever examined.
std::string sniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, kSniffLength);
  for (const auto& sig : kSignatures) {
    if (head.starts_with(sig.prefix)) return std::string(sig.type);
  }
  // Needs at least 16 bytes and matches "WEBPVP" at offsets 8 to 13. Bytes 4 to 7 are not checked.
  if (head.size() >= 16 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // Leading whitespace is skipped only for the HTML test. Input that is all whitespace or empty
  // goes on to the byte scan and comes out as text/plain.
  size_t start = head.find_first_not_of(" \t\r\n\f");
  if (start != std::string_view::npos) {
    std::string_view rest = head.substr(start);
    if (startsWithFold(rest, "<!DOCTYPE HTML") || startsWithFold(rest, "<HTML")) {
      return "text/html; charset=utf-8";
    }
  }
  // A control byte past the first 512 bytes goes unseen, so such data is still labelled
  // text/plain.
  for (unsigned char c : head) {
    if (isBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Bytes from 0x80 up and blanks pass, so "report 2026.pdf" and UTF-8 names are accepted. The name
// is placed inside double quotes in two headers.
bool fileNameSafe(std::string_view name) {
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

// Also used for the envelope sender and recipients given to libcurl, not only for the To and From
// headers.
bool addressSafe(std::string_view address) {
  if (address.empty()) return false;
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ' || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

// Each "\n" gets a "\r" unless the byte before it is already "\r". For example, "a\n\r\n" becomes
// "a\r\n\r\n", and a lone "\r" stays as it is.
std::string toCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

}  // namespace velmo::sender::detail
