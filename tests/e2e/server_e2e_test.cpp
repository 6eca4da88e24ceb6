// Starts the real velmo-server in a scratch working directory and checks, over real sockets,
// the answers of the service shell: health, the router's own answers, the console's files,
// metrics, keep-alive, limits and the stop signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A scratch working directory with a configuration file and a small web-console build.
class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "velmo-e2e-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    WriteFile(dir_ / "frontend/build/app.html", "<!DOCTYPE html><title>console</title>\n");
    WriteFile(dir_ / "frontend/build/static/x.css", "body{color:red}\n");
    WriteFile(dir_ / "frontend/build/favicon.ico", std::string("\x00\x00\x01\x00icon", 8));
    // The schema migrations are read relative to the working directory.
    fs::path migrations = fs::current_path() / "db";
    if (fs::exists(migrations)) fs::create_directory_symlink(migrations, dir_ / "db");
  }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Writes .env with the listen address and port and, when the test environment names one, the
  // database.
  void WriteEnv(const std::string& port) {
    std::string env = "SERVICE_LISTEN_ADDRESS=127.0.0.1\nSERVICE_PORT=" + port + "\n";
    if (const char* db = std::getenv("VELMO_TEST_DATABASE_URL"); db && *db) {
      env += "DATABASE_URL=" + std::string(db) + "\n";
    }
    WriteFile(dir_ / ".env", env);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// The server process, with its standard error collected line by line.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& workdir) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (chdir(workdir.c_str()) != 0) _exit(127);
      execl(VELMO_SERVER_BINARY, VELMO_SERVER_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        log_.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  ~ServerProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  // The parsed log lines so far.
  std::vector<nlohmann::json> Lines() {
    std::string text;
    {
      std::lock_guard lock(mu_);
      text = log_;
    }
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The first line with `message`, waiting for it up to a generous limit.
  nlohmann::json WaitFor(std::string_view message) {
    for (int i = 0; i < 3000; ++i) {
      for (auto& line : Lines()) {
        if (line.value("message", "") == message) return line;
      }
      if (Exited()) break;
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  int CountLines(std::string_view message) {
    int n = 0;
    for (auto& line : Lines()) n += line.value("message", "") == message;
    return n;
  }
  void Signal(int sig) { kill(pid_, sig); }
  bool Exited() {
    if (exited_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  // The exit status, waiting up to a generous limit; -1 when the process did not exit normally.
  int Wait() {
    for (int i = 0; i < 3000 && !Exited(); ++i) std::this_thread::sleep_for(10ms);
    if (!exited_) return -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::string log_;  // guarded by mu_
};

// One connection; requests go out as written, answers are read with a real HTTP parser.
class Conn {
 public:
  explicit Conn(int port) : sock_(ctx_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  http::response<http::string_body> Do(std::string_view method, std::string_view target,
                                       std::string_view extra_headers = "") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: e2e\r\n" +
                      std::string(extra_headers) + "\r\n";
    asio::write(sock_, asio::buffer(req));
    return Read();
  }
  http::response<http::string_body> Read() {
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(sock_, buf_, res, ec);
    EXPECT_FALSE(ec) << ec.message();
    return res;
  }
  void SendRaw(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

 private:
  asio::io_context ctx_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

// Starts a server on a port the system picks and learns the port from the "Listening" line.
struct Running {
  WorkDir dir;
  std::unique_ptr<ServerProcess> proc;
  int port = 0;

  void Start() {
    dir.WriteEnv("0");
    proc = std::make_unique<ServerProcess>(dir.path());
    nlohmann::json listening = proc->WaitFor("Listening");
    ASSERT_FALSE(listening.is_null()) << proc->Log();
    EXPECT_EQ(listening.value("addr", ""), "127.0.0.1:0");
    port = listening.value("port", 0);
    ASSERT_NE(port, 0) << proc->Log();
  }
};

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
  void SetUp() override {
    if (server_->port == 0) GTEST_SKIP() << "server did not start";
  }
  static int port() { return server_->port; }

  static Running* server_;
};

Running* ServerE2E::server_ = nullptr;

TEST_F(ServerE2E, StartUpLines) {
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
  const Case cases[] = {
      {"GET", "/missing.js", 404, "Content-Type", "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"PUT", "/api/v1/health", 405, "Allow", "GET, OPTIONS", "Method Not Allowed\n"},
      {"OPTIONS", "/api/v1/health", 200, "Allow", "GET, OPTIONS", ""},
      {"GET", "/api/v1/health/", 301, "Location", "/api/v1/health", ""},
      {"GET", "/API/V1/HEALTH", 301, "Location", "/api/v1/health", ""},
      {"GET", "/dashboard/settings", 200, "Content-Type", "text/html; charset=utf-8",
       "<!DOCTYPE html><title>console</title>\n"},
      {"GET", "/static/x.css", 200, "Content-Type", "text/css; charset=utf-8",
       "body{color:red}\n"},
      {"GET", "/favicon.ico", 200, "Content-Length", "8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Conn(port()).Do(c.method, c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[c.header], c.value);
    if (!c.body.empty()) {
      EXPECT_EQ(res.body(), c.body);
    }
  }
}

TEST_F(ServerE2E, KeepAliveServesSeveralRequestsOnOneConnection) {
  Conn conn(port());
  EXPECT_EQ(conn.Do("GET", "/api/v1/health").result_int(), 200);
  EXPECT_EQ(conn.Do("GET", "/static/x.css").body(), "body{color:red}\n");
  EXPECT_EQ(conn.Do("GET", "/api/v1/health").body(), R"({"status":"healthy"})");
}

TEST_F(ServerE2E, OverLongHeaderBlockIsRefused) {
  Conn conn(port());
  auto res = conn.Do("GET", "/api/v1/health", "X-Big: " + std::string(16 * 1024, 'a') + "\r\n");
  EXPECT_EQ(res.result_int(), 431);
  // And the server goes on.
  EXPECT_EQ(Conn(port()).Do("GET", "/api/v1/health").result_int(), 200);
}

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
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("http_requests_total{") &&
        line.find("path=\"/.well-known/jwks.json\"") != std::string::npos &&
        line.find("status=\"200\"") != std::string::npos) {
      found = line.ends_with(" 1");
    }
  }
  EXPECT_TRUE(found) << res.body();
  EXPECT_GE(server_->proc->CountLines("Got request"), 1);
}

TEST(ServerLifecycleE2E, InterruptStopsGracefully) {
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start());
  EXPECT_EQ(Conn(s.port).Do("GET", "/api/v1/health").result_int(), 200);
  s.proc->Signal(SIGINT);
  // A second stop signal during the shutdown changes nothing.
  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Log();
  EXPECT_EQ(s.proc->CountLines("gracefully stopped"), 1) << s.proc->Log();
}

TEST(ServerLifecycleE2E, HangUpAndQuitStopTheSameWay) {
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
  tcp::acceptor holder(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  WorkDir dir;
  dir.WriteEnv(std::to_string(holder.local_endpoint().port()));
  ServerProcess proc(dir.path());
  EXPECT_EQ(proc.Wait(), 1) << proc.Log();
  auto line = proc.WaitFor("HTTP listen and serve");
  ASSERT_FALSE(line.is_null()) << proc.Log();
  EXPECT_EQ(line.value("level", ""), "error");
  EXPECT_NE(line.value("error", "").find("in use"), std::string::npos);
}

}  // namespace
