// The black-box harness: a scratch working directory with a configuration file, the real
// velmo-server process with its log lines, and raw HTTP connections to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `promtool check metrics` over a /metrics page written to `file`: its exit status and what
// it printed. Empty when promtool is not installed (scripts/setup installs it).
struct promtoolResult {
  int status = 0;
  std::string output;
};
inline std::optional<promtoolResult> PromtoolCheck(const fs::path& file, std::string_view page) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  WriteFile(file, page);
  const std::string cmd = "promtool check metrics < '" + file.string() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return promtoolResult{-1, "popen failed"};
  promtoolResult r;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) r.output += buf;
  r.status = pclose(p);
  return r;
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
  // `extra` holds further KEY=VALUE lines; a later line wins over an earlier one.
  void WriteEnv(const std::string& port, const std::string& extra = "") {
    std::string env = "SERVICE_LISTEN_ADDRESS=127.0.0.1\nSERVICE_PORT=" + port + "\n";
    if (const char* db = std::getenv("VELMO_TEST_DATABASE_URL"); db && *db) {
      env += "DATABASE_URL=" + std::string(db) + "\n";
    }
    WriteFile(dir_ / ".env", env + extra);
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
  // The number of lines with `message` once there are at least `n`, waiting for them up to a
  // generous limit (the server writes its log a moment after it answers).
  int WaitForCount(std::string_view message, int n) {
    int count = CountLines(message);
    for (int i = 0; i < 3000 && count < n && !Exited(); ++i) {
      std::this_thread::sleep_for(10ms);
      count = CountLines(message);
    }
    return count;
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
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
    sock_.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  }
  http::response<http::string_body> Do(std::string_view method, std::string_view target,
                                       std::string_view extra_headers = "") {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: e2e\r\n" + std::string(extra_headers) + "\r\n";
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

using Response = http::response<http::string_body>;

// One request on a fresh connection, with a Content-Length for the body (0 without one).
inline Response Send(int port, std::string_view method, std::string_view target,
                     std::string_view headers = "", std::string_view body = "") {
  Conn c(port);
  c.SendRaw(std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: e2e\r\n" +
            std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            std::string(body));
  return c.Read();
}

// The answer's body as JSON; a discarded value when it is not JSON.
inline nlohmann::json Body(const Response& res) {
  return nlohmann::json::parse(res.body(), nullptr, false);
}

// Starts a server on a port the system picks and learns the port from the "Listening" line.
struct Running {
  WorkDir dir;
  std::unique_ptr<ServerProcess> proc;
  int port = 0;

  void Start(const std::string& extra_env = "") {
    dir.WriteEnv("0", extra_env);
    proc = std::make_unique<ServerProcess>(dir.path());
    nlohmann::json listening = proc->WaitFor("Listening");
    ASSERT_FALSE(listening.is_null()) << proc->Log();
    EXPECT_EQ(listening.value("addr", ""), "127.0.0.1:0");
    port = listening.value("port", 0);
    ASSERT_NE(port, 0) << proc->Log();
  }
};

}  // namespace e2e
