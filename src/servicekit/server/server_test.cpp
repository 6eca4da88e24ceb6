#include "servicekit/server/server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "servicekit/server/health.hpp"

namespace velmo::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Waits for a condition that another thread makes true; fails the test after a generous limit
// instead of hanging it.
template <typename Pred>
bool Eventually(Pred pred) {
  // Checks once a millisecond for up to 5000 rounds, so roughly five seconds plus sleep overshoot.
  // The check after the loop gives the condition one last chance before reporting false.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// A raw client: what it sends is exactly what the server reads.
class Client {
 public:
  explicit Client(int port) : sock_(ctx_) {
    sock_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  void Send(std::string_view bytes) {
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()));
  }
  http::response<http::string_body> Read() {
    http::response<http::string_body> res;
    boost::system::error_code ec;
    // Bytes read past the end of one answer stay in buf_ for the next Read; this is how the
    // pipelined answers are split one per call. ReadRaw bypasses buf_, so it is only correct while
    // buf_ is empty.
    http::read(sock_, buf_, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  // Reads exactly n raw bytes.
  std::string ReadRaw(size_t n) {
    std::string out(n, '\0');
    asio::read(sock_, asio::buffer(out));
    return out;
  }
  // True when the server has closed the connection (after any buffered answer).
  bool AtEof() {
    char c;
    boost::system::error_code ec;
    // Bytes already buffered by an earlier Read are more data, not a close. The one-byte read
    // blocks until the server sends or closes, so call this only where a close is expected. A
    // reset also counts, since a server closing with unread input may reset instead of ending the
    // stream.
    if (buf_.size() > 0) return false;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void Close() { sock_.close(); }

 private:
  // Declared before sock_, which is built from it in the constructor.
  asio::io_context ctx_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.GET("/api/v1/health", Health, Dispatch::kInline);
    router_.GET(
        "/inline", [](ResponseWriter& w, Request&, const Params&) { w.Write("inline"); },
        Dispatch::kInline);
    router_.GET("/slow", [](ResponseWriter& w, Request&, const Params&) {
      std::this_thread::sleep_for(50ms);
      w.Write("slow");
    });
    router_.GET("/html", [](ResponseWriter& w, Request&, const Params&) {
      w.Write("<!DOCTYPE html><title>x</title>");
    });
    router_.POST("/echo", [](ResponseWriter& w, Request& r, const Params&) {
      w.Header().Set("X-Remote", r.remote_addr);
      w.Header().Set("X-Path", r.path);
      w.Header().Set("X-Query", r.raw_query);
      w.Header().Set("X-Agent", r.headers.Get("User-Agent"));
      w.Write(r.body);
    });
    router_.GET("/throw", [](ResponseWriter& w, Request&, const Params&) {
      w.Write("partial");
      throw std::runtime_error("boom");
    });
    // Blocks until released by the test or until its request is cancelled.
    router_.GET("/block", [this](ResponseWriter& w, Request& r, const Params&) {
      entered_ = true;
      // Cancellation comes from the server, either when read-ahead sees the client go away or when
      // Shutdown passes its limit. Without either, Eventually's limit still ends the loop after
      // about five seconds.
      Eventually([&] { return released_.load() || r.ctx.Cancelled(); });
      if (r.ctx.Cancelled()) saw_cancel_ = true;
      w.Write("released");
    });
  }

  void StartServer(ServerOptions options = {}) {
    // Applies to every test, so the 5000-byte body in the bad-request cases exceeds it and is
    // answered 413.
    options.body_limit = 1024;
    server_ = std::make_unique<Server>(router_, options);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    // Runs on an I/O thread. serve_end_ is read only after a successful Shutdown, which has joined
    // those threads.
    server_->Start([this](const Status& s) { serve_end_ = s.text(); });
    port_ = server_->Port();
  }

  void TearDown() override {
    // Must come before Shutdown, or a waiting /block handle would hold it for the whole 5s. Tests
    // that shut down themselves reset server_, so this is skipped for them.
    released_ = true;
    if (server_) (void)server_->Shutdown(5s);
  }

  Router router_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> saw_cancel_{false};
  std::string serve_end_;
};

TEST_F(ServerTest, HealthAnswer) {
  StartServer();
  Client c(port_);
  c.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"status":"healthy"})");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  // The body {"status":"healthy"} is 1+8+1+9+1 = 20 bytes.
  EXPECT_EQ(res[http::field::content_length], "20");
  EXPECT_FALSE(res[http::field::date].empty());
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  StartServer();
  Client c(port_);
  // All four requests arrive in one write. While /slow sleeps on a worker, the server's read-ahead
  // buffers the rest, yet /inline must not be answered before it.
  c.Send(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /inline HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /html HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "slow");
  EXPECT_EQ(c.Read().body(), "inline");
  EXPECT_EQ(c.Read().body(), "hello");
  auto html = c.Read();
  // The handle sets no Content-Type, so this checks the one the server supplies for this body.
  EXPECT_EQ(html[http::field::content_type], "text/html; charset=utf-8");
  // And the connection is still usable afterwards.
  c.Send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "inline");
}

TEST_F(ServerTest, RequestReachesTheHandleIntact) {
  StartServer();
  Client c(port_);
  // The query keeps its escape undecoded. The chunked body "2\r\nhi\r\n0\r\n\r\n" decodes to "hi".
  c.Send(
      "POST /echo?a=1&b=%20 HTTP/1.1\r\nHost: x\r\nUser-Agent: t/1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.body(), "hi");
  EXPECT_EQ(res["X-Path"], "/echo");
  EXPECT_EQ(res["X-Query"], "a=1&b=%20");
  EXPECT_EQ(res["X-Agent"], "t/1");
  EXPECT_TRUE(std::string(res["X-Remote"]).starts_with("127.0.0.1:")) << res["X-Remote"];
}

TEST_F(ServerTest, ChunkedBodyArrivingByteByByte) {
  StartServer();
  Client c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Thirteen separate one-byte writes about 2 ms apart, roughly 26 ms in all and well under the
  // body timeout. The parser must resume across many partial reads.
  for (char ch : std::string_view("3\r\nabc\r\n0\r\n\r\n")) {
    c.Send(std::string_view(&ch, 1));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(c.Read().body(), "abc");
}

TEST_F(ServerTest, ConnectionLifetimeFollowsTheRequest) {
  StartServer();
  struct Case {
    std::string name;
    std::string request;
    std::string connection;  // expected Connection header of the answer
    bool closes;
  };
  // An HTTP/1.1 default answer carries no Connection header, while HTTP/1.0 closes unless asked to
  // keep alive. The last case checks the same close rule on the worker-pool path.
  const Case cases[] = {
      {"http/1.1 default", "GET /inline HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"http/1.1 close", "GET /inline HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close",
       true},
      {"http/1.0 default", "GET /inline HTTP/1.0\r\n\r\n", "close", true},
      {"http/1.0 keep-alive", "GET /inline HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "keep-alive", false},
      {"worker route, close", "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.request);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::connection], c.connection);
    if (c.closes) {
      EXPECT_TRUE(client.AtEof());
    } else {
      client.Send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(client.Read().body(), "inline");
    }
  }
}

// A client that stops reading a large answer holds the connection only for the write timeout;
// one that reads it slowly, for far longer than the timeout in all, gets the whole answer.
TEST_F(ServerTest, OnlyAStalledAnswerIsCutOffByTheWriteTimeout) {
  constexpr size_t kBody = 16 * 1024 * 1024;  // far more than the server's socket buffer holds
  router_.GET("/big",
              [](ResponseWriter& w, Request&, const Params&) { w.Write(std::string(kBody, 'x')); });
  ServerOptions options;
  options.write_timeout = 500ms;
  StartServer(options);
  // Everything the connection delivers until the server ends it: nothing is read for `pause`,
  // then a part at a time with `pace` between parts. A fixed receive buffer keeps the client's
  // kernel from taking the answer in for it.
  const auto fetch = [this](std::chrono::milliseconds pause, std::chrono::milliseconds pace) {
    asio::io_context ctx;
    tcp::socket sock(ctx);
    sock.open(tcp::v4());
    // Set before connect so the small window limits what the kernel takes in for the client.
    sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    sock.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    asio::write(sock, asio::buffer(std::string_view(
                          "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::this_thread::sleep_for(pause);
    size_t got = 0;
    std::array<char, 64 * 1024> part{};
    boost::system::error_code ec;
    while (!ec) {
      got += sock.read_some(asio::buffer(part), ec);
      std::this_thread::sleep_for(pace);
    }
    return got;
  };
  // At most 64 KiB per read, with 5 ms between reads, makes at least 256 reads and over 1.28 s in
  // all. That is more than twice the 500 ms limit, yet each accepted part restarts it. got exceeds
  // kBody because the head is counted too.
  EXPECT_GT(fetch(0ms, 5ms), kBody) << "a slow reader that keeps reading gets the whole answer";
  // Nothing is read for 2 s, four times the write limit, so the server closes mid-answer.
  EXPECT_LT(fetch(2s, 0ms), kBody) << "the stalled write ended the connection";
  Client other(port_);
  other.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.Read().result_int(), 200);
}

TEST_F(ServerTest, BadRequestsGetAnAnswerAndTheConnectionCloses) {
  StartServer();
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"malformed", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"header block too long",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"body too long",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.Send(c.bytes);
    auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    // Error answers always end the connection; the server lingers briefly so the client can read
    // the answer before the close.
    EXPECT_EQ(res[http::field::connection], "close");
    EXPECT_TRUE(client.AtEof());
  }
  // The server keeps serving.
  Client after(port_);
  after.Send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(after.Read().body(), "inline");
}

TEST_F(ServerTest, HandleThatThrowsGets500AndTheServerKeepsServing) {
  StartServer();
  Client c(port_);
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 500);
  // The handle's "partial" output is discarded; only the 500 text is sent.
  EXPECT_EQ(res.body(), "500 Internal Server Error");
  // A throwing handle ends the connection even though the request allowed keep-alive.
  EXPECT_TRUE(c.AtEof());
  Client after(port_);
  after.Send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(after.Read().body(), "inline");
}

TEST_F(ServerTest, BlockedWorkersNeverHoldUpTheIoThread) {
  ServerOptions options;
  // /block occupies the only worker. /api/v1/health is inline, so it is still answered on the
  // single I/O thread.
  options.io_threads = 1;
  options.worker_threads = 1;
  StartServer(options);
  Client blocked(port_);
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered_.load(); }));
  Client c(port_);
  c.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
  released_ = true;
  EXPECT_EQ(blocked.Read().body(), "released");
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimAnswer) {
  StartServer();
  Client c(port_);
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // "HTTP/1.1 100 Continue\r\n\r\n" is 8+1+3+1+8+2+2 = 25 bytes. It is read raw because the
  // interim answer comes before the final one on the same stream.
  EXPECT_EQ(c.ReadRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("body");
  EXPECT_EQ(c.Read().body(), "body");
}

TEST_F(ServerTest, OptionsStar) {
  StartServer();
  Client c(port_);
  c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 200);
  // The server answers OPTIONS * itself with an empty body, without consulting the router.
  EXPECT_EQ(res[http::field::content_length], "0");
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  StartServer();
  Client c(port_);
  c.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered_.load(); }));
  // The server's read-ahead sees the end of stream and cancels the running request's context.
  c.Close();
  EXPECT_TRUE(Eventually([&] { return saw_cancel_.load(); }));
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndFinishesRunningRequests) {
  StartServer();
  Client idle(port_);
  Client busy(port_);
  busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered_.load(); }));

  // Runs on its own thread because Shutdown blocks until the busy connection closes.
  auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(5s); });
  // Drain closes a connection at once when no byte of a request has arrived.
  EXPECT_TRUE(idle.AtEof());
  released_ = true;
  auto res = busy.Read();
  EXPECT_EQ(res.body(), "released");
  // The answer written after shutdown began refuses keep-alive.
  EXPECT_EQ(res[http::field::connection], "close");
  EXPECT_TRUE(busy.AtEof());
  EXPECT_TRUE(stopped.get().ok());
  // A graceful shutdown within its limit never cancels the handle.
  EXPECT_FALSE(saw_cancel_);
  EXPECT_EQ(serve_end_, "server closed");

  asio::io_context ctx;
  tcp::socket s(ctx);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)),
            ec);
  // The acceptor was closed, so the connect is refused.
  EXPECT_TRUE(ec) << "still accepting after shutdown";
  // Destroys the server here so TearDown does not call Shutdown a second time.
  server_.reset();
}

TEST_F(ServerTest, ShutdownPastItsLimitFailsAndCancelsWhatRuns) {
  StartServer();
  Client busy(port_);
  busy.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return entered_.load(); }));
  // The handle keeps waiting past 100 ms; ForceClose then cancels its context, which lets the
  // handle return.
  Status st = server_->Shutdown(100ms);
  EXPECT_TRUE(Is(st, ErrShutdownTimeout)) << st.text();
  EXPECT_TRUE(Eventually([&] { return saw_cancel_.load(); }));
  EXPECT_TRUE(busy.AtEof());
  server_.reset();
}

TEST(ServerListenTest, PortInUseFailsWithTheReason) {
  Router router;
  Server first(router);
  ASSERT_TRUE(first.Listen("127.0.0.1", 0).ok());
  Server second(router);
  // Neither server is started; the second bind fails, and the system's message follows "listen tcp
  // host:port: ".
  Status st = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": Address already in use");
}

}  // namespace
}  // namespace velmo::server
