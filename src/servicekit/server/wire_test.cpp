/*
 * Checks the wire layer through its public functions: ParseRequest on whole byte strings, for the
 * fields it fills and the status each malformed or oversized request gets, and WriteResponseHead
 * and PlainErrorResponse on the exact text they produce.
 */
#include "servicekit/server/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo::server {
namespace {

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// Small limit so bodies of 1025 bytes overshoot it by exactly one byte.
constexpr std::uint64_t kBodyLimit = 1024;

// The path is percent-decoded while raw_path and raw_query keep their escapes; header lookup
// ignores case, and repeated names keep every value in order.
TEST(ParseRequestTest, FillsTheRequest) {
  Request r;
  int status = ParseRequest(
      "POST /api/v1/a%20b/c?x=1&y=%2F HTTP/1.1\r\nHost: example\r\nX-Two: a\r\nx-two: b\r\n"
      "Content-Length: 5\r\n\r\nhello",
      r, kHeaderLimit, kBodyLimit);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/a%20b/c?x=1&y=%2F");
  EXPECT_EQ(r.path, "/api/v1/a b/c");
  EXPECT_EQ(r.raw_path, "/api/v1/a%20b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=%2F");
  EXPECT_EQ(r.version, 11);
  EXPECT_EQ(r.headers.Get("host"), "example");
  EXPECT_EQ(r.headers.Values("X-Two"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(r.body, "hello");
}

TEST(ParseRequestTest, ChunkedBodyIsDecodedAndTrailersDropped) {
  Request r;
  int status = ParseRequest(
      "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n",
      r, kHeaderLimit, kBodyLimit);
  ASSERT_EQ(status, 0);
  // Chunks of 3 and 2 bytes join into five, and the trailer after the zero chunk is dropped.
  EXPECT_EQ(r.body, "abcde");
  EXPECT_FALSE(r.headers.Has("X-Trailer"));
}

TEST(ParseRequestTest, SpecialTargets) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string path;
    std::string raw_query;
  };
  const Case cases[] = {
      {"absolute form", "GET http://example.com/a/b?q=1 HTTP/1.1\r\nHost: e\r\n\r\n", "/a/b",
       "q=1"},
      {"options star", "OPTIONS * HTTP/1.1\r\nHost: e\r\n\r\n", "*", ""},
      {"http/1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // Absolute form keeps only the path and query after the authority; OPTIONS * keeps "*"; an
    // HTTP/1.0 request may omit Host.
    ASSERT_EQ(ParseRequest(c.bytes, r, kHeaderLimit, kBodyLimit), 0);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.raw_query);
  }
}

TEST(ParseRequestTest, Rejections) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // This line alone exceeds the 8 KiB header limit, so the request fails with 431 rather than 400.
  const std::string big_header = "X-Big: " + std::string(kHeaderLimit, 'a') + "\r\n";
  // Truncated header and truncated body both run out of input and end as partial messages (400);
  // 1025 bytes declared or sent in a chunk of 0x401 exceed the 1024-byte limit (413).
  const Case cases[] = {
      {"nothing", "", 400},
      {"garbage", "\x01\x02 nonsense\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET foo HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"authority form", "CONNECT example.com:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"star for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"http/1.1 without host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"http/2 line", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
      {"two content lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"truncated body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab", 400},
      {"truncated header", "GET / HTTP/1.1\r\nHost: h\r\n", 400},
      {"header block too long", "GET / HTTP/1.1\r\nHost: h\r\n" + big_header + "\r\n", 431},
      {"declared body too long", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1025\r\n\r\n", 413},
      {"chunked body too long",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n401\r\n" +
           std::string(0x401, 'a') + "\r\n0\r\n\r\n",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    EXPECT_EQ(ParseRequest(c.bytes, r, kHeaderLimit, kBodyLimit), c.status);
  }
}

// Writes the head and returns it without its Date line, so tests can compare the whole text.
std::string Head(const BufferedResponse& w, std::string_view method = "GET", int version = 11,
                 bool keep_alive = true, ResponseHead* info = nullptr) {
  std::string head;
  ResponseHead h = WriteResponseHead(head, w, method, version, keep_alive);
  if (info) *info = h;
  // The date changes; check its presence, then drop it.
  size_t at = head.find("Date: ");
  EXPECT_NE(at, std::string::npos) << head;
  // Erases from "Date: " through the end of its CRLF.
  if (at != std::string::npos) head.erase(at, head.find("\r\n", at) + 2 - at);
  return head;
}

TEST(WriteResponseHeadTest, HealthBodyIsSniffedAsText) {
  BufferedResponse w;
  // The 20-byte JSON body has no Content-Type, so one is sniffed; the test expects plain text for
  // it.
  w.Write(R"({"status":"healthy"})");
  EXPECT_EQ(Head(w),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\n\r\n");
}

TEST(WriteResponseHeadTest, HandlerHeadersFramingAndConnection) {
  BufferedResponse w;
  // The handle's Content-Length of 999 is replaced by the real 3, the CR LF in X-Evil become
  // spaces, "Bad Name" is dropped and X-Late, set after the status, never appears.
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", "999");
  w.Header().Set("X-Evil", "a\r\nSet-Cookie: x=1");
  w.Header().Set("Bad Name", "v");
  w.WriteHeader(201);
  w.Header().Set("X-Late", "ignored after the status");
  w.Write("{}\n");
  ResponseHead info;
  EXPECT_EQ(Head(w, "GET", 11, true, &info),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
            "X-Evil: a  Set-Cookie: x=1\r\nContent-Length: 3\r\n\r\n");
  EXPECT_TRUE(info.send_body);
  EXPECT_FALSE(info.close);

  // The same response to HTTP/1.0 gains an explicit keep-alive.
  EXPECT_EQ(Head(w, "GET", 10, true),
            "HTTP/1.0 201 Created\r\nContent-Type: application/json\r\n"
            "X-Evil: a  Set-Cookie: x=1\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n");
  // keep_alive false alone is enough to close.
  EXPECT_NE(Head(w, "GET", 11, false, &info).find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(info.close);
}

TEST(WriteResponseHeadTest, HandlerAskingToClose) {
  BufferedResponse w;
  // The handle's own Connection header turns into the server's single Connection: close, and the
  // empty body still announces length 0.
  w.Header().Set("Connection", "close");
  ResponseHead info;
  EXPECT_EQ(Head(w, "GET", 11, true, &info),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(info.close);
}

TEST(WriteResponseHeadTest, BodilessAnswers) {
  struct Case {
    std::string method;
    int status;
    std::string head;
    bool send_body;
  };
  // HEAD announces the handle's length 42 but sends nothing; 204 and 304 get no length; the
  // unnamed 597 gets a made-up phrase and still a body.
  const Case cases[] = {
      {"HEAD", 200, "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", false},
      {"GET", 204, "HTTP/1.1 204 No Content\r\n\r\n", false},
      {"GET", 304, "HTTP/1.1 304 Not Modified\r\n\r\n", false},
      {"GET", 597, "HTTP/1.1 597 status code 597\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    BufferedResponse w;
    if (c.method == "HEAD") w.Header().Set("Content-Length", "42");
    w.WriteHeader(c.status);
    ResponseHead info;
    EXPECT_EQ(Head(w, c.method, 11, true, &info), c.head);
    EXPECT_EQ(info.send_body, c.send_body);
  }
}

TEST(WriteResponseHeadTest, InvalidStatusBecomes500) {
  BufferedResponse w;
  // Below 100 cannot go on a status line, so it is stored as 500.
  w.WriteHeader(42);
  EXPECT_EQ(w.status(), 500);
}

TEST(PlainErrorResponseTest, ClosesAndExplains) {
  // An error that never reached a handle: it closes the connection and its body repeats the status
  // line's code and reason.
  std::string r = PlainErrorResponse(431, 11);
  EXPECT_TRUE(r.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\r\n\r\n431 Request Header Fields Too Large"));
}

}  // namespace
}  // namespace velmo::server
