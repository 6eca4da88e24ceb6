// Feeds arbitrary bytes to the request parsing the server uses, and writes a response head for
// each parsed request. The first byte picks how the rest arrives: all at once (request after
// pipelined request), or in pieces of 1 to 16 bytes, offered to the parser the way the server's
// socket reads do. Besides crashes it checks what the server relies on: a parsed request has a
// method and a path starting with "/" (or "*"), and a response head never lets request data
// spill into a new header line.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "servicekit/server/fileserver.hpp"
#include "servicekit/server/wire.hpp"

namespace {

using namespace velmo::server;
namespace http = boost::beast::http;

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkParsed(const Request& r) {
  check(!r.method.empty());
  check(r.path == "*" || r.path.starts_with('/'));
  check(r.version == 10 || r.version == 11);

  // Echo request data into a response, as careless handlers might.
  BufferedResponse w;
  w.Header().Set("X-Echo", r.headers.Get("User-Agent"));
  w.Header().Set(r.raw_query.empty() ? "X-Query" : r.raw_query, r.path);
  w.Write(r.body);
  std::string head;
  (void)WriteResponseHead(head, w, r.method, r.version, true);
  check(head.ends_with("\r\n\r\n"));
  check(head.find("\r\n\r\n") == head.size() - 4);
  for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
    check(at > 0 && head[at - 1] == '\r');
  }
  (void)DetectContentType(r.body);
}

// Bytes arrive `piece` at a time; after the parser asks for more, it sees the unconsumed rest
// plus what arrived since, never the same bytes alone again.
void parseInPieces(std::string_view bytes, size_t piece) {
  Request r;
  RequestParser p(r, kHeaderLimit, kBodyLimit);
  p.eager(true);
  boost::beast::error_code ec;
  std::string buffered;
  size_t pos = 0;
  while (!p.is_done()) {
    if (pos == bytes.size()) {
      // The connection ends; as the server's reads do, only a started message hears of it.
      if (p.got_some()) {
        p.put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
      break;
    }
    size_t k = std::min(piece, bytes.size() - pos);
    buffered.append(bytes.substr(pos, k));
    pos += k;
    for (;;) {
      size_t used = p.put(boost::asio::const_buffer(buffered.data(), buffered.size()), ec);
      buffered.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || p.is_done() || used == 0) break;
    }
    if (ec) break;
  }
  if (!ec && p.is_done()) {
    checkParsed(r);
  } else {
    check(StatusForParseError(ec ? ec : http::error::partial_message) >= 400);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  unsigned mode = data[0] % 17;
  if (mode != 0) {
    parseInPieces(bytes, mode);
    return 0;
  }
  for (int i = 0; i < 8 && !bytes.empty(); ++i) {
    Request r;
    size_t consumed = 0;
    int status = ParseRequest(bytes, r, kHeaderLimit, kBodyLimit, &consumed);
    if (status != 0) {
      check(status == 400 || status == 413 || status == 431);
      check(PlainErrorResponse(status, 11).find("\r\n\r\n") != std::string::npos);
      break;
    }
    check(consumed > 0 && consumed <= bytes.size());
    checkParsed(r);
    bytes.remove_prefix(consumed);
  }
  return 0;
}
