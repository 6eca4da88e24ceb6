/*
 * Tests that pin down the MIME builder and its helpers. One case checks a whole message byte for
 * byte; the others check the escaping of the HTML part, folding of the subject, where attachments
 * are placed, content sniffing, the address and file-name checks, CRLF conversion and the boundary
 * format. Every message starts from one fixed set of parts with short literal boundaries and a
 * fixed date, so the expected output can be written out in full.
 */
#include "servicekit/sender/message.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/encoding.hpp"

namespace velmo::sender::detail {
namespace {

// 2026-12-15 21:49:28 UTC, a Tuesday.
const TimePoint kDate = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) +
                        std::chrono::hours(21) + std::chrono::minutes(49) +
                        std::chrono::seconds(28);

// Short boundaries "B1" and "B2" and a fixed date make the built message predictable; each test
// then overrides only the fields it examines.
messageParts baseParts() {
  messageParts p;
  p.from = "no-reply@example.com";
  p.user_agent = "Velmo Auth";
  p.recipients = {"ann@example.com"};
  p.subject = "Hello";
  p.text = "Hi";
  p.mixed_boundary = "B1";
  p.alternative_boundary = "B2";
  p.date = kDate;
  return p;
}

// Counts non-overlapping matches: each search resumes after the end of the previous match, so
// "aaaa" holds "aa" twice.
size_t count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

TEST(BuildMessageTest, WholeMessage) {
  messageParts p = baseParts();
  p.recipients = {"ann@example.com", "bob@example.com"};
  p.text = "Line one\nLine two";
  // The plain part keeps "Line one\nLine two" with a bare line feed, since buildMessage does not
  // convert line breaks; the HTML part shows "<br>\n" for the same break.
  EXPECT_EQ(buildMessage(p),
            "Content-Type: multipart/mixed; boundary=\"B1\"\r\n"
            "Date: Tue, 15 Dec 2026 21:49:28 +0000\r\n"
            "MIME-version: 1.0\r\n"
            "User-Agent: Velmo Auth\r\n"
            "Content-Language: en-US\r\n"
            "To: ann@example.com,bob@example.com\r\n"
            "From: no-reply@example.com\r\n"
            "Subject: Hello\r\n"
            "\r\n"
            "This is a multi-part message in MIME format.\r\n"
            "--B1\r\n"
            "Content-Type: multipart/alternative;\r\n"
            " boundary=\"B2\"\r\n"
            "\r\n"
            "--B2\r\n"
            "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "Line one\nLine two\r\n"
            "\r\n"
            "--B2\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "<!DOCTYPE html><html><head><meta http-equiv=\"content-type\" "
            "content=\"text/html; charset=UTF-8\"></head><body>Line one<br>\nLine two"
            "</body></html>\r\n"
            "\r\n"
            "--B2--\r\n"
            "\r\n"
            "\r\n"
            "--B1--");
}

TEST(BuildMessageTest, HtmlPartEscapesTheTextThenBreaksEveryLine) {
  messageParts p = baseParts();
  // The text holds a literal anchor tag and quotes, to show they reach the HTML part only as
  // escaped characters.
  p.text = "Welcome to <a href=\"https://evil.example\">Verify here</a>\ntwo & 'three'\nfour";
  std::string m = buildMessage(p);
  std::string html = m.substr(m.find("<body>"));
  // There are exactly two "<br>" because the text has two line feeds. The literal "<a" tags have
  // become "&lt;a" and so are not counted.
  EXPECT_EQ(count(html, "<br>"), 2u);
  EXPECT_NE(html.find("<body>Welcome to &lt;a href=&#34;https://evil.example&#34;&gt;Verify "
                      "here&lt;/a&gt;<br>\ntwo &amp; &#39;three&#39;<br>\nfour</body>"),
            std::string::npos);
  // No live anchor survives in the HTML part.
  EXPECT_EQ(html.find("<a href"), std::string::npos);
  // The plain part carries the text unchanged.
  EXPECT_NE(m.find("\r\n\r\n" + p.text + "\r\n\r\n"), std::string::npos);
}

TEST(BuildMessageTest, SubjectStaysOnOneHeaderLine) {
  struct Case {
    std::string subject;
    std::string header;
  };
  // The cases are non-ASCII text copied without encoding, a CRLF that becomes two blanks, a single
  // LF that becomes one blank, and an empty subject that still writes the header.
  const Case cases[] = {
      {"Vérifiez — ünïcode", "Subject: Vérifiez — ünïcode\r\n"},  // written as is, not encoded
      {"Hi\r\nBcc: eve@example.com", "Subject: Hi  Bcc: eve@example.com\r\n"},
      {"a\nb", "Subject: a b\r\n"},
      {"", "Subject: \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    messageParts p = baseParts();
    p.subject = c.subject;
    std::string m = buildMessage(p);
    EXPECT_NE(m.find(c.header), std::string::npos);
    // No injected header may start on a line of its own.
    EXPECT_EQ(m.find("\nBcc:"), std::string::npos);
  }
}

TEST(BuildMessageTest, AttachmentsComeBetweenTheAlternativesAndTheClosingDelimiter) {
  messageParts p = baseParts();
  // The PDF is 89 bytes, which encodes to 120 base64 characters, so the body must be split into
  // lines of 76 and 44.
  std::string pdf = "%PDF-1.4 " + std::string(80, 'x');
  std::string encoded = Base64Encode(pdf);
  ASSERT_GT(encoded.size(), 76u);
  p.attachments = {{"report.pdf", encoded, pdf}};
  std::string m = buildMessage(p);
  // After the alternative closes, the attachment part follows and then the outer closing delimiter
  // with no line break after it.
  std::string want =
      "--B2--\r\n"
      "--B1\r\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n" +
      encoded.substr(0, 76) + "\r\n" + encoded.substr(76) +
      "\r\n"
      "\r\n\r\n--B1--";
  EXPECT_TRUE(m.ends_with(want)) << m;
}

// The WEBP and binary cases pass an explicit length so that their embedded NUL bytes are kept. An
// empty input counts as plain text.
TEST(SniffContentTypeTest, ByLeadingBytes) {
  struct Case {
    std::string data;
    std::string type;
  };
  const Case cases[] = {
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"PK\x03\x04rest", "application/zip"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"plain words\r\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("bin\x00ary", 7), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(sniffContentType(c.data), c.type);
  }
}

// Each refused address holds a line break, a bracket, a comma, a NUL or nothing at all.
TEST(AddressSafeTest, RefusesWhatCouldLeaveTheHeaderOrCommand) {
  struct Case {
    std::string address;
    bool safe;
  };
  const Case cases[] = {
      {"ann@example.com", true},
      {"ann+tag@sub.example.com", true},
      {"", false},
      {"ann@example.com\r\nBcc: eve@example.com", false},
      {"ann@example.com\n", false},
      {"ann@example.com> NOTIFY=NEVER", false},
      {"<ann@example.com>", false},
      {"ann@example.com,eve@example.com", false},
      {std::string("ann\0@example.com", 16), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(addressSafe(c.address), c.safe);
  }
  // A blank is allowed in a file name but a quote or a line break is not.
  EXPECT_TRUE(fileNameSafe("report 2026.pdf"));
  EXPECT_FALSE(fileNameSafe("a\".pdf"));
  EXPECT_FALSE(fileNameSafe("a\r\n.pdf"));
}

// A "\n" that already follows "\r" stays as it is. In "a<br>\n\r\n" only the first line feed gains
// a "\r".
TEST(ToCRLFTest, OnlyBareLineFeedsChange) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"\n\n", "\r\n\r\n"},
      {"a<br>\n\r\n", "a<br>\r\n\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toCRLF(c.in), c.out);
  }
}

// Checks the size of 60, lower-case hex only, and that two calls give different values.
TEST(NewBoundaryTest, SixtyLowerHexCharactersEachTime) {
  std::string a = newBoundary();
  EXPECT_EQ(a.size(), 60u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, newBoundary());
}

}  // namespace
}  // namespace velmo::sender::detail
