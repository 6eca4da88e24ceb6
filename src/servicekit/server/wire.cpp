/*
 * Turns raw bytes into a Request, and a BufferedResponse into a status line and header block.
 * RequestParser receives Beast's parse callbacks in order (request line, each field, end of
 * header, body start, body pieces) and writes straight into the caller's Request, failing the
 * parse through the error code. ParseRequest drives that parser over one buffer and maps its error
 * to 400, 413 or 431. A handle writes into BufferedResponse, whose first status write freezes its
 * headers; WriteResponseHead then copies those headers, takes framing and Connection into its own
 * hands, and adds Date, Content-Type, Content-Length and, for HTML, anti-framing and nosniff
 * headers.
 */
#include "servicekit/server/wire.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "servicekit/server/fileserver.hpp"
#include "servicekit/server/router.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::server {

namespace http = boost::beast::http;

namespace {

// Case-insensitive prefix test; the size check comes first so a shorter `s` is a plain mismatch
// rather than a partial compare.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

void AppendInt(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64, so to_chars cannot run out of room and its
  // error code can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

// Header names a handle sets are written as they are; one that could break the header block
// is dropped, and line breaks inside values become spaces, so no handle can inject headers.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Rejects control characters, space, colon and DEL: any of these would end the name early or
    // split the line.
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

void AppendHeaderValue(std::string& out, std::string_view value) {
  // Each CR or LF becomes one space, so "a\r\nSet-Cookie" turns into "a  Set-Cookie" and stays
  // inside the one header value.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

RequestParser::RequestParser(Request& out, std::uint32_t header_limit, std::uint64_t body_limit)
    : out_(out), body_limit_(body_limit) {
  // The base parser's body limit rejects a declared Content-Length above it up front (body_limit,
  // hence 413); body_limit_ is kept as well because chunked bodies are checked in on_body_impl.
  this->header_limit(header_limit);
  this->body_limit(body_limit);
}

void RequestParser::on_request_impl(http::verb method, string_view method_str, string_view target,
                                    int version, error_code& ec) {
  // Beast passes the version as major*10+minor, so 1.0 gives 10 and 1.1 gives 11, while 2.0 gives
  // 20 and is rejected here.
  if (version / 10 != 1) {
    ec = http::error::bad_version;
    return;
  }
  out_.method.assign(method_str.data(), method_str.size());
  // Any later 1.x minor version is treated as 1.1, e.g. 1.2 becomes 11.
  out_.version = version >= 11 ? 11 : 10;
  std::string_view t(target.data(), target.size());
  // The asterisk form bypasses SetTarget: target, path and raw_path are all "*" and there is no
  // query.
  if (method == http::verb::options && t == "*") {
    out_.target.assign(t);
    out_.path.assign(t);
    out_.raw_path.assign(t);
    out_.raw_query.clear();
    return;
  }
  // Origin form ("/path?query") or absolute form; authority form (CONNECT) is for proxies.
  if (!(t.starts_with('/') || StartsWithFold(t, "http://") || StartsWithFold(t, "https://"))) {
    ec = http::error::bad_target;
    return;
  }
  // SetTarget fills target, path, raw_path and raw_query; a failure there, such as the bad escape
  // in "/a%zz", is reported as a bad target.
  if (!SetTarget(out_, t).ok()) ec = http::error::bad_target;
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value,
                                  error_code&) {
  // Trailer fields never reach out_.headers, so they cannot add a second Host or any header after
  // on_header_impl has checked them.
  if (header_done_) return;
  std::string_view n(name_string.data(), name_string.size());
  std::string_view v(value.data(), value.size());
  // Counted so on_header_impl can demand exactly one Host once all fields are in.
  if (name == http::field::host) ++host_count_;
  if (name == http::field::expect && EqualFold(v, "100-continue")) expect_continue_ = true;
  out_.headers.Add(n, v);
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  // A second Host is rejected at any version; a missing Host only for HTTP/1.1.
  if (host_count_ > 1 || (out_.version == 11 && host_count_ == 0)) {
    ec = http::error::bad_field;
    return;
  }
  // An HTTP/1.0 client never gets 100 Continue, even when it sent the Expect header.
  if (out_.version != 11) expect_continue_ = false;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  if (content_length) {
    // Reserving at most body_limit_ keeps a huge declared length from forcing a huge allocation
    // before any body arrives.
    out_.body.reserve(static_cast<size_t>(std::min(*content_length, body_limit_)));
  }
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  // The running total is checked before appending, so a chunked body is refused as soon as its
  // pieces exceed the limit; returning 0 with the error consumes nothing.
  if (out_.body.size() + body.size() > body_limit_) {
    ec = http::error::body_limit;
    return 0;
  }
  out_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  // Chunk data passes through the same limit check and is appended to the same body; the remaining
  // count is not needed.
  return on_body_impl(body, ec);
}

int ParseRequest(std::string_view bytes, Request& out, std::uint32_t header_limit,
                 std::uint64_t body_limit, size_t* consumed) {
  const size_t total = bytes.size();
  // Zeroed first, so every failure return leaves `consumed` at 0.
  if (consumed) *consumed = 0;
  RequestParser p(out, header_limit, body_limit);
  // Eager mode lets one put carry on from the header into the body instead of stopping after the
  // header.
  p.eager(true);
  boost::beast::error_code ec;
  while (!p.is_done()) {
    size_t n = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    // put reports how many bytes it took; only the rest is offered next time round.
    bytes.remove_prefix(n);
    if (ec == http::error::need_more) {
      // Everything there is has been offered (the parser must not see the same bytes again
      // after asking for more): an unfinished message is a malformed one.
      ec = http::error::partial_message;
      // With some bytes seen, put_eof lets the parser judge the end of input: a truncated body or
      // header still comes back as partial_message. Empty input never got any bytes and stays
      // partial_message, hence 400.
      if (p.got_some()) {
        ec = {};
        p.put_eof(ec);
        if (!ec && !p.is_done()) ec = http::error::partial_message;
      }
    }
    if (ec) return StatusForParseError(ec);
    // A put that takes nothing without finishing would otherwise loop forever.
    if (n == 0 && !p.is_done()) return StatusForParseError(http::error::partial_message);
  }
  // The parsed request's length, e.g. for two pipelined requests it is the offset where the second
  // starts.
  if (consumed) *consumed = total - bytes.size();
  return 0;
}

int StatusForParseError(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

void BufferedResponse::WriteHeader(int status) {
  // Only the first call counts; later status changes are ignored.
  if (wrote_header_) return;
  // A code that cannot go on a status line is a handler bug; answer it as one.
  if (status < 100 || status > 999) status = 500;
  wrote_header_ = true;
  status_ = status;
  // Snapshot of the headers, so changes made after the status no longer reach sent_headers().
  sent_headers_ = headers_;
}

void BufferedResponse::Write(std::string_view data) {
  // Writing a body without a status first implies 200.
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

void BufferedResponse::Reset() {
  headers_.Clear();
  sent_headers_.Clear();
  // Keep a modest buffer for the next request, not the largest body ever sent.
  if (body_.capacity() > 64 * 1024) {
    // Swapping with an empty string releases the large buffer; clear below would keep its
    // capacity.
    std::string().swap(body_);
  } else {
    body_.clear();
  }
  status_ = 200;
  wrote_header_ = false;
}

namespace {

// The reason phrase for a status line; empty for codes nobody named.
std::string_view ReasonPhrase(int status) {
  // The service's own status table is tried first, then Beast's reason table.
  std::string_view s = StatusText(status);
  if (!s.empty()) return s;
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  s = std::string_view(reason.data(), reason.size());
  // Beast names codes it does not know "<unknown-status>"; that is turned into an empty phrase for
  // callers.
  if (s == "<unknown-status>") return {};
  return s;
}

void AppendStatusLine(std::string& out, int status, int version) {
  // Any version other than 10 is written as HTTP/1.1.
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  AppendInt(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  std::string_view text = ReasonPhrase(status);
  if (text.empty()) {
    // A code with no phrase still gets a readable one, e.g. "597 status code 597".
    out.append("status code ");
    AppendInt(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(text);
  }
  out.append("\r\n");
}

}  // namespace

ResponseHead WriteResponseHead(std::string& head, const BufferedResponse& w,
                               std::string_view method, int version, bool keep_alive) {
  const int status = w.status();
  ResponseHead info;
  // Starts from the caller's choice; a handle's Connection: close can only turn closing on, never
  // off.
  info.close = !keep_alive;
  head.clear();
  AppendStatusLine(head, status, version);

  // 1xx, 204 and 304 answers carry no body, so they get neither Content-Type nor Content-Length.
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  const Headers& headers = w.sent_headers();
  std::string_view type = headers.Get("Content-Type");
  // Sniffing only happens for a body that will be sent and has no declared type; the result feeds
  // both the HTML check and the Content-Type added below.
  if (type.empty() && body_allowed && !w.body().empty()) type = DetectContentType(w.body());
  // Every HTML answer, whichever handle wrote it, refuses to be framed by another site (a page
  // overlaid in a frame can capture clicks and keystrokes) and to be sniffed as another type.
  const bool html = EqualFold(type.substr(0, 9), "text/html");

  std::string_view handler_length;
  bool has_date = false;
  bool has_type = false;
  bool has_frame_options = false;
  bool has_csp = false;
  bool has_nosniff = false;
  for (const auto& [name, value] : headers.All()) {
    // A header with an invalid name is dropped whole, with its value.
    if (!ValidHeaderName(name)) continue;
    // Framing is ours: the body is buffered, so its length is known exactly.
    if (EqualFold(name, "Content-Length")) {
      // Never copied; kept only so a HEAD answer can announce it below.
      handler_length = value;
      continue;
    }
    if (EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Connection")) {
      // The handle's Connection header is never copied; only a close request is acted on, and
      // written once at the end.
      if (EqualFold(value, "close")) info.close = true;
      continue;
    }
    if (EqualFold(name, "Date")) has_date = true;
    if (EqualFold(name, "Content-Type")) has_type = true;
    if (EqualFold(name, "X-Frame-Options")) has_frame_options = true;
    if (EqualFold(name, "X-Content-Type-Options")) has_nosniff = true;
    head.append(name);
    head.append(": ");
    AppendHeaderValue(head, value);
    if (EqualFold(name, "Content-Security-Policy")) {
      has_csp = true;
      if (html && value.find("frame-ancestors") == std::string::npos) {
        // Appended to the handle's own policy before its line ends, unless the policy already
        // names frame-ancestors.
        head.append("; frame-ancestors 'none'");
      }
    }
    head.append("\r\n");
  }
  if (html) {
    // Each default is added only when the handle set no header of that name.
    if (!has_frame_options) head.append("X-Frame-Options: DENY\r\n");
    if (!has_csp) head.append("Content-Security-Policy: frame-ancestors 'none'\r\n");
    if (!has_nosniff) head.append("X-Content-Type-Options: nosniff\r\n");
  }
  if (!has_date) {
    head.append("Date: ");
    head.append(HttpDate());
    head.append("\r\n");
  }
  const bool is_head = method == "HEAD";
  if (body_allowed) {
    const std::string& body = w.body();
    if (!has_type && !body.empty()) {
      head.append("Content-Type: ");
      head.append(type);
      head.append("\r\n");
    }
    head.append("Content-Length: ");
    // A HEAD answer may announce the length a GET would have (file servers do).
    if (is_head && !handler_length.empty() &&
        handler_length.find_first_not_of("0123456789") == std::string_view::npos) {
      head.append(handler_length);
    } else {
      // Always the real buffered size, so a handle's own length (e.g. 999 for a 3-byte body) never
      // reaches the client.
      AppendInt(head, body.size());
    }
    head.append("\r\n");
  }
  if (info.close) {
    // HTTP/1.1 connections persist by default, so only HTTP/1.0 needs keep-alive spelled out.
    head.append("Connection: close\r\n");
  } else if (version == 10) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  // A HEAD answer keeps its Content-Length but sends no body.
  info.send_body = body_allowed && !is_head;
  return info;
}

std::string PlainErrorResponse(int status, int version) {
  std::string body;
  AppendInt(body, static_cast<std::uint64_t>(status));
  body.push_back(' ');
  std::string_view text = ReasonPhrase(status);
  // The body repeats code and reason, e.g. "431 Request Header Fields Too Large", or "<code>
  // Error" when the code has no phrase.
  body.append(text.empty() ? std::string_view("Error") : text);
  std::string out;
  AppendStatusLine(out, status, version);
  // Always closes, whatever the request asked for.
  out.append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ");
  out.append(HttpDate());
  out.append("\r\nContent-Length: ");
  AppendInt(out, body.size());
  out.append("\r\n\r\n");
  out.append(body);
  return out;
}

std::string_view HttpDate() {
  // -1 matches no real time, so the first call on a thread always formats.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
    cached_second = now;
  }
  // The view points into this thread's cached string and stays valid only until a later call on
  // the same thread reformats it.
  return cached;
}

}  // namespace velmo::server
