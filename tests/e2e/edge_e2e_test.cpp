// The service's edge through the real binary: slow and idle clients timed out, the connection
// cap, rate limits per client address, HTML answers that refuse framing, no folder listings, JSON
// 404s under /api/, secrets kept out of the request log and the start-up line, the termination
// signal, and the security metrics in a form Prometheus accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace e2e;

// A plain blocking socket with a receive limit, for clients that misbehave on purpose.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view bytes) { (void)send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything the server sends until it closes the connection, waiting at most `limit`;
  // `closed` tells whether the close came in time.
  std::string ReadUntilClosed(std::chrono::seconds limit, bool& closed) {
    timeval tv{};
    tv.tv_sec = 1;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    closed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed = true;
        break;
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(EdgeE2E, SlowAndIdleClientsAreTimedOut) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(
      s.Start("HTTP_HEADER_TIMEOUT=1s\nHTTP_BODY_TIMEOUT=1s\nHTTP_IDLE_TIMEOUT=1s\n"));
  struct Case {
    std::string name;
    std::string send;    // what the client sends before going quiet
    std::string answer;  // the start of what the server answers before closing ("": nothing)
  };
  const Case cases[] = {
      {"connects and sends nothing", "", ""},
      {"half a header block", "GET /api/v1/health HTTP/1.1\r\nHost: e2e\r\nX-Slow: 1",
       "HTTP/1.1 408"},
      {"half a body", "POST /api/v1/login HTTP/1.1\r\nHost: e2e\r\nContent-Length: 40\r\n\r\n{",
       "HTTP/1.1 408"},
      {"idle after an answer", "GET /api/v1/health HTTP/1.1\r\nHost: e2e\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(s.port);
    ASSERT_TRUE(client.connected());
    client.Send(c.send);
    bool closed = false;
    const std::string got = client.ReadUntilClosed(20s, closed);
    EXPECT_TRUE(closed) << "the server kept the connection: " << got;
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << got;
    if (c.answer.empty()) {
      EXPECT_EQ(got, "");
    }
  }
  // A header that trickles in a byte at a time is still held to the limit.
  RawClient drip(s.port);
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    drip.Send("X");
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() - started > 15s) break;
  }
  drip.ReadUntilClosed(20s, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Conn(s.port).Do("GET", "/api/v1/health").result_int(), 200) << "still serving";
}

TEST(EdgeE2E, ConnectionsBeyondTheCapAreClosedAndOthersServed) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start("HTTP_MAX_CONNECTIONS=3\n"));
  Conn first(s.port);
  RawClient second(s.port), third(s.port);
  ASSERT_EQ(first.Do("GET", "/api/v1/health").result_int(), 200);
  // Give the server a moment to count the quiet ones too.
  std::this_thread::sleep_for(200ms);
  RawClient over(s.port);
  bool closed = false;
  over.Send("GET /api/v1/health HTTP/1.1\r\nHost: e2e\r\n\r\n");
  EXPECT_EQ(over.ReadUntilClosed(10s, closed), "");
  EXPECT_TRUE(closed);
  // Those already in keep being served.
  EXPECT_EQ(first.Do("GET", "/api/v1/health").result_int(), 200);
}

TEST(EdgeE2E, AnswersOfTheEdge) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  WriteFile(s.dir.path() / "frontend/build/static/sub/y.css", "p{}\n");
  struct Case {
    std::string target;
    int status;
    std::string type;
    bool html;  // framing refused and sniffing off
  };
  const Case cases[] = {
      {"/dashboard", 200, "text/html; charset=utf-8", true},
      {"/swagger/index.html", 200, "text/html; charset=utf-8", true},
      {"/verify-email?token=x", 200, "text/html; charset=utf-8", true},
      {"/static/", 404, "text/plain; charset=utf-8", false},
      {"/static/sub/", 404, "text/plain; charset=utf-8", false},
      {"/api/v1/no-such-route", 404, "application/json", false},
      {"/api/nothing", 404, "application/json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // As a browser asks: the emailed-link pages answer JSON to other callers.
    Response res = Conn(s.port).Do("GET", c.target, "Accept: text/html\r\n");
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], c.type);
    if (c.html) {
      EXPECT_EQ(res["X-Frame-Options"], "DENY");
      EXPECT_NE(res["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos)
          << res["Content-Security-Policy"];
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
    if (c.type == "application/json") {
      EXPECT_EQ(res.body(), "{\"error\":\"not found\"}\n");
    }
  }
}

TEST(EdgeE2E, SecretsStayOutOfTheRequestLog) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_EQ(Conn(s.port).Do("GET", "/verify-email?token=s3cr3t-token").result_int(), 200);
  Response token = Send(s.port, "POST", "/api/v1/token?client_secret=s3cr3t-key",
                        "Content-Type: application/x-www-form-urlencoded\r\n",
                        "grant_type=authorization_code&code=s3cr3t-code&redirect_uri=x");
  EXPECT_EQ(token.result_int(), 400);
  EXPECT_EQ(token.body(), "{\"error\":\"invalid_request\"}\n");
  Response callback = Conn(s.port).Do("GET", "/authorize?app=a&code=s3cr3t-code&password=pw1");
  (void)callback;
  // The request line is written once the answer is out: wait for all three.
  for (int i = 0; i < 500 && s.proc->CountLines("Got request") < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<std::string> endpoints;
  for (const auto& line : s.proc->Lines()) {
    if (line.value("message", "") == "Got request") endpoints.push_back(line.value("endpoint", ""));
  }
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), "/verify-email?token=REDACTED"),
            endpoints.end());
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(), "/api/v1/token?client_secret=REDACTED"),
            endpoints.end());
  EXPECT_NE(std::find(endpoints.begin(), endpoints.end(),
                      "/authorize?app=a&code=REDACTED&password=REDACTED"),
            endpoints.end());
  const std::string log = s.proc->Log();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

TEST(EdgeE2E, DatabasePasswordWithQueryCharactersIsNotLogged) {
  const char* url = std::getenv("VELMO_TEST_DATABASE_URL");
  if (url == nullptr || !std::string_view(url).starts_with("postgres://postgres@")) {
    GTEST_SKIP() << "needs a postgres://postgres@ test database";
  }
  for (const std::string& with_password :
       {"postgres://postgres:pa%3Fss%23word@" + std::string(url).substr(20),
        std::string("host=127.0.0.1 user=postgres password='pa?ss#word' dbname=postgres")}) {
    SCOPED_TRACE(with_password);
    Running s;
    s.dir.WriteEnv("0", "DATABASE_URL=" + with_password + "\n");
    s.proc = std::make_unique<ServerProcess>(s.dir.path());
    nlohmann::json line = s.proc->WaitFor("Using config");
    ASSERT_FALSE(line.is_null()) << s.proc->Log();
    const std::string shown = line["config"]["Database"].value("url", "");
    EXPECT_NE(shown.find("user=postgres"), std::string::npos) << shown;
    EXPECT_EQ(line.dump().find("ss#word"), std::string::npos) << line.dump();
    EXPECT_EQ(line.dump().find("pa?ss"), std::string::npos) << line.dump();
    EXPECT_EQ(line.dump().find("pa%3F"), std::string::npos) << line.dump();
  }
}

// A login from the client that the proxy on this machine saw as `forwarded`.
Response Login(int port, std::string_view forwarded) {
  return Send(
      port, "POST", "/api/v1/login",
      "Content-Type: application/json\r\nX-Forwarded-For: " + std::string(forwarded) + "\r\n",
      R"({"realm_id":"0e000000-0000-4000-8000-0000000000b1","email":"nobody@example.com",)"
      R"("password":"x"})");
}

TEST(EdgeE2E, RateLimitPerClientAddressAndGroup) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start("RATE_LIMIT_PER_IP=1\n"));
  const int port = s.port;
  // One a second with a burst of two: of eight at once, most are refused whatever the timing.
  std::vector<std::thread> threads;
  std::vector<Response> answers(8);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = Login(port, "203.0.113.40"); });
  }
  for (auto& t : threads) t.join();
  int refused = 0;
  for (const Response& res : answers) {
    SCOPED_TRACE(res.body());
    if (res.result_int() != 429) {
      EXPECT_EQ(res.result_int(), 401);
      continue;
    }
    ++refused;
    EXPECT_EQ(res["Retry-After"], "1");
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), "{\"error\":\"too many requests\"}\n");
  }
  EXPECT_GE(refused, 4);
  // Another client, and another route group of the same client, have their own buckets.
  EXPECT_EQ(Login(port, "203.0.113.41").result_int(), 401);
  Response forgot = Send(port, "POST", "/api/v1/forgot-password",
                         "Content-Type: application/json\r\nX-Forwarded-For: 203.0.113.40\r\n",
                         R"({"email":"nobody@example.com","app_id":"x"})");
  EXPECT_NE(forgot.result_int(), 429) << forgot.body();

  Response metrics = Conn(port).Do("GET", "/metrics");
  EXPECT_NE(metrics.body().find("velmo_rate_limited_total{route=\"sign-in\"}"), std::string::npos);
}

TEST(EdgeE2E, TerminationStopsGracefully) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_EQ(Conn(s.port).Do("GET", "/api/v1/health").result_int(), 200);
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Log();
  EXPECT_EQ(s.proc->CountLines("gracefully stopped"), 1) << s.proc->Log();
}

TEST(EdgeE2E, SecurityMetricsAreExposedInAFormPrometheusAccepts) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  // The queue gauges appear with the first reading of the outbox tables, soon after start.
  Response res = Conn(s.port).Do("GET", "/metrics");
  for (int i = 0; i < 150 && res.body().find("velmo_mail_pending") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    res = Conn(s.port).Do("GET", "/metrics");
  }
  ASSERT_EQ(res.result_int(), 200);
  for (std::string_view want :
       {"velmo_webhook_pending 0", "velmo_mail_pending 0",
        "velmo_login_attempts_total{result=\"success\"} 0",
        "velmo_login_attempts_total{result=\"overloaded\"} 0",
        "velmo_login_attempts_total{result=\"rate_limited\"} 0", "velmo_lockouts_total 0",
        "velmo_refresh_reuse_detected_total 0", "velmo_password_queue_depth 0",
        "# TYPE velmo_db_pool_connections gauge", "velmo_db_pool_connections{state=\"idle\"}"}) {
    EXPECT_NE(res.body().find(want), std::string::npos) << want << "\n" << res.body();
  }
  const std::optional<promtoolResult> checked =
      PromtoolCheck(s.dir.path() / "metrics.txt", res.body());
  if (!checked) GTEST_SKIP() << "promtool not installed (scripts/setup installs it)";
  EXPECT_EQ(checked->status, 0) << checked->output;
}

}  // namespace
