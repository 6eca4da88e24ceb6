// A webhook receiver for the black-box tests, and a wait for a condition.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace e2e {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Polls `done` every 50 ms until it holds (true) or `limit` has passed (false).
template <typename F>
bool eventually(F done, seconds limit = seconds(60)) {
  const auto until = steady_clock::now() + limit;
  while (!done()) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// A webhook receiver on a loopback address (127.0.0.1 unless given: receivers that must count as
// different target hosts listen on different addresses) that answers every request with
// `status`, or, when `hang`, reads the request and never answers. It counts requests by
// X-Velmo-Webhook-Id.
class receiver {
 public:
  // Which requests are read and never answered.
  enum class Hang { kNone, kAll, kFirstOfEachEvent };

  explicit receiver(int status, bool hang = false, const std::string& address = "127.0.0.1")
      : receiver(status, hang ? Hang::kAll : Hang::kNone, address) {}
  receiver(int status, Hang hang, const std::string& address = "127.0.0.1")
      : status_(status),
        hang_(hang),
        address_(address),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto sock = std::make_shared<tcp::socket>(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(*sock, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        sockets_.push_back(sock);
        serving_.emplace_back([this, sock] { serve(sock); });
      }
    });
  }
  ~receiver() {
    stopping_ = true;
    // Wakes the accept and every read still waiting.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> serving;
    {
      std::lock_guard lock(mu_);
      for (const auto& sock : sockets_) ::shutdown(sock->native_handle(), SHUT_RDWR);
      serving.swap(serving_);
    }
    for (std::thread& t : serving) t.join();
  }
  std::string URL() const {
    return "http://" + address_ + ":" + std::to_string(acceptor_.local_endpoint().port()) + "/hook";
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int Requests() {
    std::lock_guard lock(mu_);
    return static_cast<int>(ids_.size());
  }
  std::map<std::string, int> ByEventID() {
    std::lock_guard lock(mu_);
    std::map<std::string, int> out;
    for (const auto& id : ids_) ++out[id];
    return out;
  }
  std::vector<steady_clock::time_point> Times() {
    std::lock_guard lock(mu_);
    return times_;
  }
  // The answers sent, by X-Velmo-Webhook-Id.
  std::map<std::string, int> AnsweredByEventID() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // The client port of each request, in order of arrival.
  std::vector<int> ClientPorts() {
    std::lock_guard lock(mu_);
    return client_ports_;
  }

 private:
  void serve(const std::shared_ptr<tcp::socket>& sock) {
    boost::beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(*sock, buf, req, ec);
      if (ec) return;
      const std::string id(req["X-Velmo-Webhook-Id"]);
      bool hang = hang_ == Hang::kAll;
      {
        std::lock_guard lock(mu_);
        hang = hang || (hang_ == Hang::kFirstOfEachEvent &&
                        std::find(ids_.begin(), ids_.end(), id) == ids_.end());
        ids_.push_back(id);
        times_.push_back(steady_clock::now());
        client_ports_.push_back(sock->remote_endpoint(ec).port());
      }
      if (hang) {
        while (!stopping_) std::this_thread::sleep_for(milliseconds(20));
        return;
      }
      const std::string answer =
          "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n\r\n";
      asio::write(*sock, asio::buffer(answer), ec);
      if (ec) return;
      std::lock_guard lock(mu_);
      ++answered_[id];
    }
  }

  const int status_;
  const Hang hang_;
  const std::string address_;
  std::atomic<bool> stopping_{false};
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> ids_;                       // guarded by mu_
  std::vector<steady_clock::time_point> times_;        // guarded by mu_
  std::vector<int> client_ports_;                      // guarded by mu_
  std::map<std::string, int> answered_;                // guarded by mu_
  std::vector<std::shared_ptr<tcp::socket>> sockets_;  // guarded by mu_
  std::vector<std::thread> serving_;                   // guarded by mu_
};

}  // namespace e2e
