// A login flood and the routes that must not notice it, against a running server.
//
//   login_flood PORT REALM_ID SECONDS CONNECTIONS [EMAIL PASSWORD]
//     CONNECTIONS keep-alive connections post logins with random emails for SECONDS while one
//     connection fetches /.well-known/jwks.json in a loop and, given a console account, another
//     renews its session at /api/v1/refresh in a loop. Prints the p50/p99 latency of each, and
//     of the flood's answers by status. With VELMO_FLOOD_SPREAD=1 every flood login names another
//     client in X-Forwarded-For.
//   login_flood PORT REALM_ID count N CONNECTIONS
//     Sends N logins with distinct emails over CONNECTIONS connections and prints the statuses;
//     with VELMO_FLOOD_SPREAD=1 each from another forwarded client address too.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Samples {
  std::vector<double> ms;
  void Add(Clock::duration d) {
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  double Pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  }
};

// One keep-alive client connection that sends what `next` builds, one request at a time, and
// hands each answer with its latency to `done`; it reconnects when the server closes.
class Client : public std::enable_shared_from_this<Client> {
 public:
  using Next = std::function<bool(http::request<http::string_body>&)>;
  using Done = std::function<void(const http::response<http::string_body>&, Clock::duration)>;

  Client(asio::io_context& io, tcp::endpoint ep, Next next, Done done)
      : io_(io), sock_(io), ep_(ep), next_(std::move(next)), done_(std::move(done)) {}

  void Start() { Connect(); }

 private:
  void Connect() {
    sock_ = tcp::socket(io_);
    sock_.async_connect(ep_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return self->Retry();
      self->Send();
    });
  }
  void Retry() {
    auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(10));
    t->async_wait([self = shared_from_this(), t](boost::system::error_code) { self->Connect(); });
  }
  void Send() {
    req_ = {};
    if (!next_(req_)) return;
    req_.version(11);
    req_.set(http::field::host, "bench");
    req_.prepare_payload();
    started_ = Clock::now();
    http::async_write(sock_, req_,
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        if (ec) return self->Reconnect();
                        self->res_ = {};
                        http::async_read(self->sock_, self->buf_, self->res_,
                                         [self](boost::system::error_code rec, size_t) {
                                           if (rec) return self->Reconnect();
                                           self->done_(self->res_, Clock::now() - self->started_);
                                           if (!self->res_.keep_alive()) return self->Reconnect();
                                           self->Send();
                                         });
                      });
  }
  void Reconnect() {
    boost::system::error_code ignored;
    sock_.close(ignored);
    buf_.clear();
    Connect();
  }

  asio::io_context& io_;
  tcp::socket sock_;
  tcp::endpoint ep_;
  Next next_;
  Done done_;
  boost::beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  Clock::time_point started_;
};

std::string loginBody(const std::string& realm, const std::string& email,
                      const std::string& password) {
  return "{\"realm_id\":\"" + realm + "\",\"email\":\"" + email + "\",\"password\":\"" + password +
         "\"}";
}

void postLogin(http::request<http::string_body>& req, const std::string& body) {
  req.method(http::verb::post);
  req.target("/api/v1/login");
  req.set(http::field::content_type, "application/json");
  req.body() = body;
}

// The refresh_token value of a Set-Cookie header, or empty.
std::string refreshCookie(const http::response<http::string_body>& res) {
  for (const auto& field : res) {
    if (field.name() != http::field::set_cookie) continue;
    std::string v(field.value());
    if (v.rfind("refresh_token=", 0) != 0) continue;
    return v.substr(14, v.find(';') - 14);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s PORT REALM SECONDS CONNECTIONS [EMAIL PASSWORD]\n"
                 "       %s PORT REALM count N CONNECTIONS\n",
                 argv[0], argv[0]);
    return 2;
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                         static_cast<unsigned short>(std::atoi(argv[1])));
  const std::string realm = argv[2];
  asio::io_context io(1);
  std::mt19937_64 rng(std::random_device{}());
  // VELMO_FLOOD_SPREAD=1: the flood comes from many addresses (a botnet) rather than one.
  const bool spread = std::getenv("VELMO_FLOOD_SPREAD") != nullptr &&
                      std::string(std::getenv("VELMO_FLOOD_SPREAD")) == "1";
  // Another client behind the proxy each time: no per-address limit applies.
  const auto spreadFrom = [&](http::request<http::string_body>& req) {
    const auto a = rng();
    req.set("X-Forwarded-For", "10." + std::to_string(a & 255) + "." +
                                   std::to_string((a >> 8) & 255) + "." +
                                   std::to_string((a >> 16) & 255));
  };

  if (std::string(argv[3]) == "count") {
    const long total = std::atol(argv[4]);
    const int conns = argc > 5 ? std::atoi(argv[5]) : 64;
    long sent = 0;
    std::map<int, long> statuses;
    for (int c = 0; c < conns; ++c) {
      std::make_shared<Client>(
          io, ep,
          [&](http::request<http::string_body>& req) {
            if (sent >= total) return false;
            postLogin(req, loginBody(realm, "memory" + std::to_string(sent++) + "@example.com",
                                     "wrong password"));
            if (spread) spreadFrom(req);
            return true;
          },
          [&](const http::response<http::string_body>& res, Clock::duration) {
            ++statuses[res.result_int()];
          })
          ->Start();
    }
    io.run();
    for (auto [status, n] : statuses) std::printf("status %d: %ld\n", status, n);
    return 0;
  }

  const auto duration = std::chrono::seconds(std::atoi(argv[3]));
  const int conns = std::atoi(argv[4]);
  const std::string email = argc > 6 ? argv[5] : "";
  const std::string password = argc > 6 ? argv[6] : "";
  // The console session is signed in before the flood starts (under the flood a sign-in may
  // well be refused), then renewed in a loop.
  std::string cookie;
  if (!email.empty()) {
    // The previous flood's queued checks may still fill the hashing queue: try for a while.
    boost::system::error_code ec;
    http::response<http::string_body> res;
    for (int attempt = 0; attempt < 300 && cookie.empty(); ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      tcp::socket sock(io);
      ec = {};
      sock.connect(ep, ec);
      http::request<http::string_body> req;
      postLogin(req, loginBody(realm, email, password));
      req.version(11);
      req.set(http::field::host, "bench");
      req.set("X-Forwarded-For", "192.0.2.1");
      req.prepare_payload();
      boost::beast::flat_buffer buf;
      res = {};
      if (!ec) http::write(sock, req, ec);
      if (!ec) http::read(sock, buf, res, ec);
      if (!ec) cookie = refreshCookie(res);
    }
    if (cookie.empty()) {
      std::fprintf(stderr, "console sign-in failed: %s %d %s\n", ec.message().c_str(),
                   res.result_int(), res.body().c_str());
      return 1;
    }
  }
  const auto warmup = std::chrono::seconds(2);
  const auto start = Clock::now();
  const auto measuring = [&] {
    const auto now = Clock::now();
    return now > start + warmup && now < start + warmup + duration;
  };
  const auto running = [&] { return Clock::now() < start + warmup + duration; };

  std::map<int, Samples> flood;
  Samples jwks, refresh;
  long refresh_failures = 0;
  for (int c = 0; c < conns; ++c) {
    std::make_shared<Client>(
        io, ep,
        [&](http::request<http::string_body>& req) {
          if (!running()) return false;
          postLogin(req, loginBody(realm, "flood" + std::to_string(rng()) + "@example.com",
                                   "wrong password"));
          if (spread) spreadFrom(req);
          return true;
        },
        [&](const http::response<http::string_body>& res, Clock::duration d) {
          if (measuring()) flood[res.result_int()].Add(d);
        })
        ->Start();
  }
  std::make_shared<Client>(
      io, ep,
      [&](http::request<http::string_body>& req) {
        if (!running()) return false;
        req.method(http::verb::get);
        req.target("/.well-known/jwks.json");
        return true;
      },
      [&](const http::response<http::string_body>& res, Clock::duration d) {
        if (measuring() && res.result_int() == 200) jwks.Add(d);
      })
      ->Start();

  if (!email.empty()) {
    std::make_shared<Client>(
        io, ep,
        [&](http::request<http::string_body>& req) {
          if (!running()) return false;
          req.method(http::verb::post);
          req.target("/api/v1/refresh");
          req.set(http::field::cookie, "refresh_token=" + cookie);
          req.set("X-Forwarded-For", "192.0.2.1");
          return true;
        },
        [&](const http::response<http::string_body>& res, Clock::duration d) {
          if (res.result_int() == 200) {
            if (measuring()) refresh.Add(d);
          } else {
            ++refresh_failures;
          }
          if (std::string next = refreshCookie(res); !next.empty()) cookie = next;
        })
        ->Start();
  }
  io.run();

  std::printf("flood: %d connections of logins with random emails, %lds measured\n", conns,
              static_cast<long>(duration.count()));
  for (auto& [status, s] : flood) {
    std::printf("  flood %d: %8zu answers  p50 %8.2f ms  p99 %8.2f ms\n", status, s.ms.size(),
                s.Pct(0.5), s.Pct(0.99));
  }
  std::printf("  jwks    : %8zu answers  p50 %8.2f ms  p99 %8.2f ms\n", jwks.ms.size(),
              jwks.Pct(0.5), jwks.Pct(0.99));
  if (!email.empty()) {
    std::printf("  refresh : %8zu answers  p50 %8.2f ms  p99 %8.2f ms  (%ld failed)\n",
                refresh.ms.size(), refresh.Pct(0.5), refresh.Pct(0.99), refresh_failures);
  }
  Samples refused;
  for (int status : {429, 503}) {
    auto it = flood.find(status);
    if (it != flood.end())
      refused.ms.insert(refused.ms.end(), it->second.ms.begin(), it->second.ms.end());
  }
  // Every 401 is a login whose password was checked: the hashing the flood left room for.
  const double checked =
      static_cast<double>(flood[401].ms.size()) / std::chrono::duration<double>(duration).count();
  std::printf(
      "RESULT jwks_p99_ms=%.2f refresh_p99_ms=%.2f refused_p99_ms=%.2f checked_per_s=%.1f\n",
      jwks.Pct(0.99), refresh.Pct(0.99), refused.Pct(0.99), checked);
  return 0;
}
