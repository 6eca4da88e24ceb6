// The MIME message the SMTP sender submits, built as a pure function so it can be checked
// byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace velmo::sender::detail {

struct attachment {
  std::string name;
  std::string base64;   // the content as received (standard base64)
  std::string decoded;  // the decoded bytes, for the content type
};

struct messageParts {
  std::string from;
  std::string user_agent;
  std::vector<std::string> recipients;
  std::string subject;
  std::string text;                     // the plain-text body, lines separated by "\n"
  std::vector<attachment> attachments;  // only those whose content decoded
  std::string mixed_boundary;           // outer multipart/mixed
  std::string alternative_boundary;     // inner multipart/alternative
  TimePoint date;
};

// The message: headers, the text and HTML alternatives, then the attachments. The HTML part is
// the text with & < > " ' escaped and every line feed preceded by "<br>". Line breaks inside
// the text are kept as they are; the submission turns every bare "\n" into "\r\n". Header values
// must have been checked before (addressSafe, fileNameSafe); line breaks in the subject are
// replaced by blanks.
std::string buildMessage(const messageParts& parts);

// 60 lower-case hexadecimal characters from 30 random bytes.
std::string newBoundary();

// "Tue, 15 Dec 2026 21:49:28 +0000": the RFC 5322 date-time, in UTC.
std::string formatDate(TimePoint t);

// The media type of `data` by its leading bytes (the usual signatures of images, documents and
// archives; "text/plain; charset=utf-8" for text without control bytes); otherwise
// "application/octet-stream".
std::string sniffContentType(std::string_view data);

// True for an attachment file name that can sit inside a quoted header parameter: no control
// characters, '"' or '\\'.
bool fileNameSafe(std::string_view name);

// True for a bare address that can go into a header and an SMTP command as it is: not empty, no
// control characters, blanks, angle brackets or commas.
bool addressSafe(std::string_view address);

// Every "\n" not already preceded by "\r" becomes "\r\n", as SMTP requires of message data.
std::string toCRLF(std::string_view text);

}  // namespace velmo::sender::detail
