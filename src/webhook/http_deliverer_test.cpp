/*
 * Tests httpDeliverer against a loopback HTTP server run in-process, and RefusedAddressClass
 * against tables of addresses. The server keeps the raw request so tests can check what went over
 * the wire. The delivery tests allow private networks so they can reach the server, while the
 * refusal test turns that off and checks that no request arrived.
 */
#include "webhook/http_deliverer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace velmo::webhook {
namespace {

// A one-connection-at-a-time HTTP server on 127.0.0.1 that records each request and answers
// with a fixed status line, or never answers when `silent`.
class tinyServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, reads that port back with
  // getsockname, then serves on a background thread.
  tinyServer(std::string status_line, bool silent = false)
      : status_line_(std::move(status_line)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~tinyServer() {
    stop_ = true;
    // Shutting down the listening socket makes a blocked accept return an error, so serve returns
    // and the join can finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  std::string URL(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The last request as received (head and body). Read after Deliver returned.
  std::string request;

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t need = std::string::npos;
      // Reads until the head and the body it announces are both in; need stays npos until the
      // blank line arrives. For example, a head whose blank line starts at offset 100, with
      // Content-Length: 7, gives need = 100 + 4 + 7 = 111.
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          // Without a Content-Length header the body is taken as empty.
          size_t body = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          need = end + 4 + body;
        }
      }
      request = in;
      if (silent_) {
        // A silent server keeps the connection open and reads until the client gives up and
        // closes. This is how the timeout and cancel cases never get an answer.
        while (!stop_ && read(c, buf, sizeof buf) > 0) {
        }
      } else {
        // Connection: close and a fixed five-byte body let the client finish as soon as it has
        // read them.
        std::string out = status_line_ + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (void)!write(c, out.data(), out.size());
      }
      close(c);
    }
  }

  std::string status_line_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The 302 case carries a Location header and still expects 302 back, so the redirect is returned
// rather than followed.
TEST(HTTPDeliverer, PostsTheBodyAndHeadersAndReturnsTheStatus) {
  for (const auto& [line, status] : std::vector<std::pair<std::string, int>>{
           {"HTTP/1.1 204 No Content", 204},
           {"HTTP/1.1 500 Internal Server Error", 500},
           {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere", 302}}) {
    SCOPED_TRACE(line);
    tinyServer server(line);
    httpDeliverer client(std::chrono::seconds(5), /*allow_private_networks=*/true);
    Result<int> got = client.Deliver(
        Context(), server.URL(),
        {{"Content-Type", "application/json"}, {"X-Velmo-Webhook-Id", "e1"}}, R"({"a":1})");
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(*got, status);
    EXPECT_EQ(server.request.rfind("POST /hook HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(server.request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(server.request.find("\r\nX-Velmo-Webhook-Id: e1\r\n"), std::string::npos);
    // Checks that the empty Expect: header removed curl's default Expect line.
    EXPECT_EQ(server.request.find("Expect:"), std::string::npos);
    // The seven-byte body must be the last bytes received, right after the head.
    EXPECT_EQ(server.request.substr(server.request.size() - 7), R"({"a":1})");
  }
}

TEST(HTTPDeliverer, RequestsThatDoNotCompleteFail) {
  tinyServer silent("", /*silent=*/true);
  httpDeliverer client(std::chrono::milliseconds(300), /*allow_private_networks=*/true);
  // Four ways to fail: a 300 ms timeout against the silent server, loopback port 1 with nothing
  // listening, a file URL rejected by the protocol limit, and text that is no URL. Each must fail
  // as ErrDelivery with a non-empty reason.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"timeout", silent.URL()},
      {"nothing listening", "http://127.0.0.1:1/hook"},
      {"not a web address", "file:///etc/passwd"},
      {"not a URL", "::not a url"},
  };
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    Result<int> got = client.Deliver(Context(), url, {}, "{}");
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.status(), ErrDelivery));
    EXPECT_FALSE(got.status().text().empty());
  }
}

TEST(HTTPDeliverer, CancelledContextStopsTheRequest) {
  tinyServer silent("", /*silent=*/true);
  // The 30-second timeout is far longer than the test takes, so the failure has to come from the
  // context cancelled before the call.
  httpDeliverer client(std::chrono::seconds(30), /*allow_private_networks=*/true);
  auto cancel = std::make_shared<CancelSource>();
  cancel->Cancel();
  Result<int> got = client.Deliver(Context().WithCancel(cancel), silent.URL(), {}, "{}");
  EXPECT_TRUE(Is(got.status(), ErrDelivery));
}

TEST(HTTPDeliverer, RefusesAddressesOutsideThePublicInternet) {
  tinyServer server("HTTP/1.1 204 No Content");
  // With private networks off, every case resolves to a loopback or unspecified address. The
  // localhost and mapped cases check only the class, because the address text curl connects to can
  // vary.
  httpDeliverer client(std::chrono::seconds(5), /*allow_private_networks=*/false);
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string url;
    std::string refused;
  };
  // A name is judged by the address it resolves to, not by how it is spelled.
  const Case cases[] = {
      {server.URL(), "127.0.0.1 (loopback)"},
      {"http://localhost:" + port + "/hook", "(loopback)"},
      {"http://2130706433:" + port + "/hook", "127.0.0.1 (loopback)"},
      {"http://0.0.0.0:" + port + "/hook", "0.0.0.0 (unspecified)"},
      {"http://[::1]:" + port + "/hook", "::1 (loopback)"},
      {"http://[::ffff:127.0.0.1]:" + port + "/hook", "(loopback)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<int> got = client.Deliver(Context(), c.url, {}, "{}");
    ASSERT_TRUE(Is(got.status(), ErrRefusedAddress)) << got.status().text();
    EXPECT_NE(got.status().text().find(c.refused), std::string::npos) << got.status().text();
  }
  // An empty request proves every refusal happened before any connection was made.
  EXPECT_EQ(server.request, "");
}

TEST(RefusedAddressClass, EveryRangeThatIsNotPublic) {
  struct Case {
    std::string address;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"::1", "loopback"},
      {"::ffff:127.0.0.1", "loopback"},
      {"10.1.2.3", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.254", "private"},
      {"192.168.1.1", "private"},
      {"fc00::1", "private"},
      {"fdab:cdef::1", "private"},
      {"::ffff:10.0.0.1", "private"},
      {"169.254.169.254", "link-local"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"224.0.0.1", "multicast"},
      {"239.255.255.250", "multicast"},
      {"255.255.255.255", "multicast"},
      {"ff02::1", "multicast"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"::", "unspecified"},
      {"not an address", "unspecified"},
      {"8.8.8.8", std::nullopt},
      {"172.15.255.255", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"169.253.0.1", std::nullopt},
      {"192.169.0.1", std::nullopt},
      {"128.0.0.1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"fec0::1", std::nullopt},
      {"::ffff:8.8.8.8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(RefusedAddressClass(c.address), c.want);
  }
}

}  // namespace
}  // namespace velmo::webhook
