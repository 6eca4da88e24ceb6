#include "webhook/http_deliverer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace velmo::webhook {
namespace {

// A one-connection-at-a-time HTTP server on 127.0.0.1 that records each request and answers
// with a fixed status line, or never answers when `silent`.
class tinyServer {
 public:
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
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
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
      while (need == std::string::npos || in.size() < need) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        auto end = in.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          size_t body = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          need = end + 4 + body;
        }
      }
      request = in;
      if (silent_) {
        while (!stop_ && read(c, buf, sizeof buf) > 0) {
        }
      } else {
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

TEST(HTTPDeliverer, PostsTheBodyAndHeadersAndReturnsTheStatus) {
  for (const auto& [line, status] : std::vector<std::pair<std::string, int>>{
           {"HTTP/1.1 204 No Content", 204},
           {"HTTP/1.1 500 Internal Server Error", 500},
           {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere", 302}}) {
    SCOPED_TRACE(line);
    tinyServer server(line);
    httpDeliverer client(std::chrono::seconds(5));
    Result<int> got = client.Deliver(Context(), server.URL(),
                                     {{"Content-Type", "application/json"},
                                      {"X-Velmo-Webhook-Id", "e1"}},
                                     R"({"a":1})");
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(*got, status);
    EXPECT_EQ(server.request.rfind("POST /hook HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(server.request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(server.request.find("\r\nX-Velmo-Webhook-Id: e1\r\n"), std::string::npos);
    EXPECT_EQ(server.request.find("Expect:"), std::string::npos);
    EXPECT_EQ(server.request.substr(server.request.size() - 7), R"({"a":1})");
  }
}

TEST(HTTPDeliverer, RequestsThatDoNotCompleteFail) {
  tinyServer silent("", /*silent=*/true);
  httpDeliverer client(std::chrono::milliseconds(300));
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
  httpDeliverer client(std::chrono::seconds(30));
  auto cancel = std::make_shared<CancelSource>();
  cancel->Cancel();
  Result<int> got = client.Deliver(Context().WithCancel(cancel), silent.URL(), {}, "{}");
  EXPECT_TRUE(Is(got.status(), ErrDelivery));
}

}  // namespace
}  // namespace velmo::webhook
