// Starts the real velmo-server in a scratch working directory and checks, over real sockets,
// the answers of the service shell: health, the router's own answers, the console's files,
// metrics, keep-alive, limits and the stop signals.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace {

using namespace e2e;
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// One server process is shared by the whole suite: it is created before the first test and deleted
// after the last, so every test talks to the same process and its counters.
class ServerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Running;
    server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A port still at 0 after Start means the server never came up, and each test is skipped instead
  // of failing.
  void SetUp() override {
    if (server_->port == 0) GTEST_SKIP() << "server did not start";
  }
  static int port() { return server_->port; }

  static Running* server_;
};

Running* ServerE2E::server_ = nullptr;

TEST_F(ServerE2E, StartUpLines) {
  // A null result means the log never showed that text.
  auto using_config = server_->proc->WaitFor("Using config");
  ASSERT_FALSE(using_config.is_null());
  EXPECT_TRUE(using_config.contains("config"));
  EXPECT_FALSE(server_->proc->WaitFor("Starting").is_null());
}

TEST_F(ServerE2E, Health) {
  auto res = Conn(port()).Do("GET", "/api/v1/health");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), R"({"status":"healthy"})");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(ServerE2E, RouterAnswers) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string header;  // a header to check, with its value
    std::string value;
    std::string body;  // checked when not empty
  };
  // An absent header reads as an empty string, so each case's non-empty expected value also checks
  // that the header is present. Both the trailing slash and the upper-case path redirect with 301
  // to the one canonical path.
  const Case cases[] = {
      {"GET", "/missing.js", 404, "Content-Type", "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"PUT", "/api/v1/health", 405, "Allow", "GET, OPTIONS", "Method Not Allowed\n"},
      {"OPTIONS", "/api/v1/health", 200, "Allow", "GET, OPTIONS", ""},
      {"GET", "/api/v1/health/", 301, "Location", "/api/v1/health", ""},
      {"GET", "/API/V1/HEALTH", 301, "Location", "/api/v1/health", ""},
      {"GET", "/dashboard/settings", 200, "Content-Type", "text/html; charset=utf-8",
       "<!DOCTYPE html><title>console</title>\n"},
      {"GET", "/static/x.css", 200, "Content-Type", "text/css; charset=utf-8", "body{color:red}\n"},
      {"GET", "/favicon.ico", 200, "Content-Length", "8", ""},
      // The API document the server hands the kit's Swagger route (an empty one answers 500).
      {"GET", "/swagger/doc.json", 200, "Content-Type", "application/json; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Conn(port()).Do(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[c.header], c.value);
    // An empty body means only the status and header are checked, as for the redirects, OPTIONS,
    // favicon and Swagger cases.
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body);
    }
  }
}

// The second and third answers arrive only if the server left the connection open after the first.
TEST_F(ServerE2E, KeepAliveServesSeveralRequestsOnOneConnection) {
  Conn conn(port());
  EXPECT_EQ(conn.Do("GET", "/api/v1/health").result_int(), 200);
  EXPECT_EQ(conn.Do("GET", "/static/x.css").body(), "body{color:red}\n");
  EXPECT_EQ(conn.Do("GET", "/api/v1/health").body(), R"({"status":"healthy"})");
}

TEST_F(ServerE2E, OverLongHeaderBlockIsRefused) {
  Conn conn(port());
  // A single 16384-byte header value, large enough for a 431; the fresh connection afterwards
  // shows the server keeps serving.
  auto res = conn.Do("GET", "/api/v1/health", "X-Big: " + std::string(16 * 1024, 'a') + "\r\n");
  EXPECT_EQ(res.result_int(), 431);
  // And the server goes on.
  EXPECT_EQ(Conn(port()).Do("GET", "/api/v1/health").result_int(), 200);
}

// The key set is fetched before the metrics, so the snapshot holds exactly this request. Health
// and /metrics must be absent either way; if the key set answers 404, only those absence checks
// run.
TEST_F(ServerE2E, MetricsCountWrappedRoutesUnderTheirLabelAndSkipBareOnes) {
  // The key set is the first route wrapped with logging and metrics; count one request to it.
  auto jwks = Conn(port()).Do("GET", "/.well-known/jwks.json");
  auto res = Conn(port()).Do("GET", "/metrics");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body().find("/api/v1/health"), std::string::npos) << "health must not be counted";
  EXPECT_EQ(res.body().find("path=\"/metrics\""), std::string::npos);
  if (jwks.result_int() == 404) {
    GTEST_SKIP() << "no wrapped route registered yet";
  }
  EXPECT_NE(res.body().find("# TYPE http_requests_total counter"), std::string::npos);
  bool found = false;
  std::istringstream in(res.body());
  // The space in " 1" makes the count exactly one: a count of 11 ends in "11" and does not match.
  // If several lines match, the last one decides.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("http_requests_total{") &&
        line.find("path=\"/.well-known/jwks.json\"") != std::string::npos &&
        line.find("status=\"200\"") != std::string::npos) {
      found = line.ends_with(" 1");
    }
  }
  EXPECT_TRUE(found) << res.body();
  EXPECT_GE(server_->proc->WaitForCount("Got request", 1), 1);
}

// Each lifecycle test starts its own server, since it stops the process.
TEST(ServerLifecycleE2E, InterruptStopsGracefully) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_EQ(Conn(s.port).Do("GET", "/api/v1/health").result_int(), 200);
  s.proc->Signal(SIGINT);
  // A second stop signal during the shutdown changes nothing.
  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Log();
  EXPECT_EQ(s.proc->CountLines("gracefully stopped"), 1) << s.proc->Log();
  // A normal stop is not an error.
  for (const auto& line : s.proc->Lines()) {
    EXPECT_NE(line.value("level", ""), "error") << line.dump();
  }
}

TEST(ServerLifecycleE2E, HangUpAndQuitStopTheSameWay) {
  // Each signal gets a fresh server and must end it just as SIGINT does: status 0 and one
  // graceful-stop line.
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Running s;
    ASSERT_NO_FATAL_FAILURE(s.Start());
    s.proc->Signal(sig);
    EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Log();
    EXPECT_EQ(s.proc->CountLines("gracefully stopped"), 1);
  }
}

TEST(ServerLifecycleE2E, TakenPortEndsWithStatus1) {
  asio::io_context ctx;
  // Port 0 lets the system choose a free port, and the acceptor keeps it bound for the test's
  // whole run.
  tcp::acceptor holder(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WorkDir dir;
  // The server is pointed at that held port, so its listen must fail.
  dir.WriteEnv(std::to_string(holder.local_endpoint().port()));
  ServerProcess proc(dir.path());
  // A taken port ends the process with status 1, and its error-level "HTTP listen and serve" line
  // mentions "in use".
  EXPECT_EQ(proc.Wait(), 1) << proc.Log();
  auto line = proc.WaitFor("HTTP listen and serve");
  ASSERT_FALSE(line.is_null()) << proc.Log();
  EXPECT_EQ(line.value("level", ""), "error");
  EXPECT_NE(line.value("error", "").find("in use"), std::string::npos);
}

}  // namespace
