// The HTTP/1.1 server: Boost.Asio I/O threads that accept, read and write without ever
// blocking, and a worker pool on which route handles run. Each connection serves one request at
// a time, so pipelined requests are answered in order; keep-alive, HTTP/1.0 and
// "Connection: close" are honoured. Responses are buffered and sent with a Content-Length.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "servicekit/server/router.hpp"

namespace velmo::server {

struct ServerOptions {
  // I/O threads; 0 means one per core.
  size_t io_threads = 0;
  // Threads that run blocking handles, and how many requests may wait for one.
  size_t worker_threads = 16;
  size_t worker_queue = 4096;
  // A longer request header block is answered 431, a longer body 413.
  std::uint32_t header_limit = 8 * 1024;
  std::uint64_t body_limit = 1024 * 1024;
  // A request's header block must arrive within header_timeout (from the connection's start or
  // the request's first byte) and its body within body_timeout after that, or the connection
  // closes, answering 408 when part of the request had come. A kept-alive connection waiting
  // for its next request closes after idle_timeout; a response write that makes no progress
  // for write_timeout closes it too.
  std::chrono::milliseconds header_timeout{10'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds idle_timeout{75'000};
  std::chrono::milliseconds write_timeout{30'000};
  // Open connections in all; a connection accepted beyond it is closed at once.
  size_t max_connections = 10'000;
};

// Fails Shutdown when requests were still running as the limit passed.
inline constexpr Error ErrShutdownTimeout{"shutdown limit passed with requests still running"};
// The text serving ends with once Shutdown has begun.
inline constexpr Error ErrServerClosed{"server closed"};

class Server {
 public:
  // Serves every request through `router`, which must outlive the server.
  explicit Server(const Router& router, ServerOptions options = {});
  // Stops whatever still runs; blocks while a handle blocks.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on host:port. An empty host means every interface; a name is resolved
  // and its first address is used. Port 0 picks a free port (see Port). Fails with the
  // system's reason, e.g. "listen tcp localhost:8080: Address already in use".
  Status Listen(std::string_view host, int port);
  // The bound port, after a successful Listen.
  int Port() const;

  // Starts accepting and serving; returns at once. `on_serve_end` is called once, from an I/O
  // thread, when accepting ends: with ErrServerClosed after Shutdown has begun.
  void Start(std::function<void(const Status&)> on_serve_end = {});

  // Stops accepting, closes idle connections and lets requests in progress finish (their
  // connections close after the answer). Returns when every connection has closed, or fails
  // with ErrShutdownTimeout once `limit` passes; the remaining requests' contexts are then
  // cancelled and their connections closed. Call once, from a thread that is not an I/O thread.
  Status Shutdown(std::chrono::milliseconds limit);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velmo::server
