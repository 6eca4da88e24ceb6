// HTTP/1.x on the wire: parsing a request straight into our Request, the buffered response
// writer, and the response head the server sends. The server and the parser fuzzer share these,
// so whatever the fuzzer proves about parsing holds for the running server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "servicekit/server/http.hpp"

namespace velmo::server {

// Parses one request into `out` (method, target and decoded path, headers, body, version).
// Rejects, through the parser's error code, what the server answers 400: a malformed message,
// a path with a bad percent escape, a target that is neither origin-form, absolute-form nor "*"
// for OPTIONS, and an HTTP/1.1 request without exactly one Host header. A parser handles one
// message; make a new one for the next request on the same connection.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& out, std::uint32_t header_limit, std::uint64_t body_limit);

  // After the header: whether the client waits for "100 Continue" before sending the body.
  bool ExpectsContinue() const { return expect_continue_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Request& out_;
  std::uint64_t body_limit_;
  int host_count_ = 0;
  bool header_done_ = false;  // fields after the header are chunked trailers: dropped
  bool expect_continue_ = false;
};

// Parses the request at the start of `bytes` into `out`. Returns the status the server answers
// a bad request with (400, 413 or 431), or 0 when the request parsed; `consumed` (when given)
// receives the length of that request, where a pipelined next one starts. For tests and
// fuzzing; the server drives the same parser from the socket.
int ParseRequest(std::string_view bytes, Request& out, std::uint32_t header_limit,
                 std::uint64_t body_limit, size_t* consumed = nullptr);

// The status a parse failure is answered with: 431 for an over-long header block, 413 for an
// over-long body, 400 for everything else.
int StatusForParseError(const boost::beast::error_code& ec);

// A response collected in memory and sent once the handle returns. Headers changed after the
// status was written no longer count, as on a streaming server.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  // Forgets everything, keeping the buffers' capacity for the next request.
  void Reset();

  int status() const { return status_; }
  // The headers as they stood when the status was written (or now, if it never was).
  const Headers& sent_headers() const { return wrote_header_ ? sent_headers_ : headers_; }
  const std::string& body() const { return body_; }

 private:
  Headers headers_;
  Headers sent_headers_;
  std::string body_;
  int status_ = 200;
  bool wrote_header_ = false;
};

// What the server does after writing a response head.
struct ResponseHead {
  bool send_body = true;  // false for HEAD, 1xx, 204 and 304
  bool close = false;     // close the connection after this response
};

// Writes the status line and header block of `w` for a request of `method` and `version` (10 or
// 11) into `head` (replacing its contents). Adds Date unless present, Content-Length for the
// buffered body, a sniffed Content-Type when the handle set none and wrote a body, and
// Connection: close when the connection ends after this response (`keep_alive` false, or the
// handle asked for it), or keep-alive for a persistent HTTP/1.0 connection.
ResponseHead WriteResponseHead(std::string& head, const BufferedResponse& w,
                               std::string_view method, int version, bool keep_alive);

// A complete short plain-text answer (status line, headers, "<code> <reason>" body) with
// Connection: close, for requests that never reach a handle.
std::string PlainErrorResponse(int status, int version);

// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT"); cached per thread for
// the second.
std::string_view HttpDate();

}  // namespace velmo::server
