#include "servicekit/server/server.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "servicekit/logs/logger.hpp"
#include "servicekit/server/pool.hpp"
#include "servicekit/server/wire.hpp"

namespace velmo::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class Connection;

// Input read ahead while a handle runs (pipelined requests) is held up to this size; beyond it
// the connection stops reading until the answer is out.
constexpr size_t kReadAheadLimit = 64 * 1024;
// How long a connection that is closed after an error answer keeps reading what the client
// still sends, so that the answer is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// The most an answer's write hands the socket at once (what asio's own default would be).
constexpr size_t kWritePart = 64 * 1024;

std::string FormatRemote(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ":" + std::to_string(ep.port());
  return out;
}

bool IsParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

}  // namespace

struct Server::State {
  State(const Router& r, ServerOptions o) : router(r), options(o) {
    if (options.io_threads == 0) {
      options.io_threads = std::max(1u, std::thread::hardware_concurrency());
    }
    for (size_t i = 0; i < options.io_threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(contexts.back()->get_executor());
    }
    acceptor.emplace(*contexts[0]);
    accept_retry.emplace(*contexts[0]);
  }

  void Accept();
  void EndServing();
  size_t connectionCount() {
    std::lock_guard lock(mu);
    return conns.size();
  }
  void StopThreads();

  const Router& router;
  ServerOptions options;

  // Declared before the contexts: connections destroyed with a context's pending handlers
  // still unregister here.
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // guarded by mu

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<WorkerPool> pool;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;

  // Touched only by the thread of contexts[0].
  size_t next_context = 0;
  std::chrono::milliseconds accept_delay{0};
  bool serve_ended = false;

  std::atomic<bool> shutting_down{false};
  std::function<void(const Status&)> on_serve_end;
  bool started = false;
  bool threads_stopped = false;
};

namespace {

// One client connection. Every member is touched only by the I/O thread of its context, except
// req_ and w_ while a handle runs on a worker (the I/O side leaves them alone until the worker
// posts back).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::State& st, tcp::socket sock)
      : st_(st), sock_(std::move(sock)), executor_(sock_.get_executor()), deadline_(executor_) {
    error_code ec;
    tcp::endpoint ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = FormatRemote(ep);
  }

  ~Connection() {
    std::lock_guard lock(st_.mu);
    st_.conns.erase(this);
    if (st_.conns.empty()) st_.cv.notify_all();
  }

  void Register() {
    std::lock_guard lock(st_.mu);
    st_.conns.emplace(this, weak_from_this());
  }

  const asio::any_io_executor& executor() const { return executor_; }

  void Start() {
    // The first request's header clock runs from the connection's start: a client that
    // connects and sends nothing is timed out like one that sends slowly.
    first_request_ = true;
    ReadNext();
  }

  // Shutdown has begun: an idle connection closes now, a busy one after its answer.
  void Drain() {
    if (Idle()) Close();
  }

  // The shutdown limit passed: give up on the request in progress.
  void ForceClose() {
    if (cancel_) cancel_->Cancel();
    Close();
  }

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kWaitReadAhead, kLinger, kClosed };

  void ReadNext() {
    if (phase_ == Phase::kClosed) return;
    if (st_.shutting_down.load(std::memory_order_acquire)) {
      Close();
      return;
    }
    BeginRead();
  }

  // Idle: waiting for a request of which no byte has arrived yet.
  bool Idle() const {
    return phase_ == Phase::kIdle ||
           (phase_ == Phase::kReading && buf_.size() == 0 && parser_ && !parser_->got_some());
  }

  void BeginRead() {
    if (buf_.size() == 0 && !std::exchange(first_request_, false)) {
      // Between requests: wait for the next one's first byte under the idle limit.
      phase_ = Phase::kIdle;
      Arm(st_.options.idle_timeout);
      sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
        if (self->phase_ != Phase::kIdle) return;
        if (ec) {
          self->Close();
          return;
        }
        self->ReadHeader();
      });
      return;
    }
    first_request_ = false;
    ReadHeader();
  }

  void ReadHeader() {
    phase_ = Phase::kReading;
    ResetRequest();
    parser_.emplace(req_, st_.options.header_limit, st_.options.body_limit);
    Arm(st_.options.header_timeout);
    http::async_read_header(
        sock_, buf_, *parser_,
        [self = shared_from_this()](const error_code& ec, size_t) { self->OnHeader(ec); });
  }

  // Starts the one deadline of the phase now beginning; a later Arm or Disarm replaces it.
  void Arm(std::chrono::milliseconds limit) {
    const uint64_t generation = ++deadline_generation_;
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (ec || generation != self->deadline_generation_) return;
      self->OnDeadline();
    });
  }

  void Disarm() {
    ++deadline_generation_;
    deadline_.cancel();
  }

  void OnDeadline() {
    switch (phase_) {
      case Phase::kReading:
        if (buf_.size() == 0 && parser_ && !parser_->got_some()) {
          Close();
          return;
        }
        // The pending read ends with operation_aborted and answers 408.
        timed_out_ = true;
        {
          error_code ignored;
          sock_.cancel(ignored);
        }
        return;
      case Phase::kIdle:
      case Phase::kWriting:
        Close();
        return;
      default:
        return;
    }
  }

  void ResetRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.raw_path.clear();
    req_.raw_query.clear();
    req_.headers.Clear();
    if (req_.body.capacity() > 64 * 1024) {
      std::string().swap(req_.body);
    } else {
      req_.body.clear();
    }
    req_.version = 11;
    req_.ctx = Context();
  }

  void OnHeader(const error_code& ec) {
    if (phase_ == Phase::kClosed) return;
    Disarm();
    if (ec) {
      OnReadError(ec);
      return;
    }
    if (parser_->is_done()) {
      Dispatch();
      return;
    }
    if (parser_->ExpectsContinue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const error_code& wec, size_t) {
                          if (wec) {
                            self->Close();
                            return;
                          }
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Arm(st_.options.body_timeout);
    http::async_read(sock_, buf_, *parser_,
                     [self = shared_from_this()](const error_code& ec, size_t) {
                       if (self->phase_ == Phase::kClosed) return;
                       self->Disarm();
                       if (ec) {
                         self->OnReadError(ec);
                         return;
                       }
                       self->Dispatch();
                     });
  }

  void OnReadError(const error_code& ec) {
    int status = 0;
    if (timed_out_) {
      status = 408;
    } else if (IsParseError(ec)) {
      status = StatusForParseError(ec);
    } else {
      // The client went away (or closed between requests): nothing to answer.
      Close();
      return;
    }
    phase_ = Phase::kWriting;
    error_text_ = PlainErrorResponse(status, 11);
    Arm(st_.options.write_timeout);
    asio::async_write(sock_, asio::buffer(error_text_),
                      [self = shared_from_this()](const error_code& wec, size_t) {
                        if (self->phase_ == Phase::kClosed) return;
                        self->Disarm();
                        if (wec) {
                          self->Close();
                          return;
                        }
                        self->LingerClose();
                      });
  }

  void Dispatch() {
    req_.remote_addr = remote_;
    keep_alive_ = parser_->keep_alive();
    handler_failed_ = false;
    if (req_.method == "OPTIONS" && req_.target == "*") {
      w_.Reset();
      WriteResponse();
      return;
    }
    Router::Placement placement = st_.router.Place(req_);
    if (placement.inline_now) {
      // Inline handles never block and cannot be interrupted: they need no cancellation.
      RunHandle(placement.refusal);
      WriteResponse();
      return;
    }
    cancel_ = std::make_shared<CancelSource>();
    req_.ctx = Context().WithCancel(cancel_);
    phase_ = Phase::kHandling;
    auto self = shared_from_this();
    // Only a gated route holds a place; the others queue without the allocation that carries it.
    std::shared_ptr<Admission> place;
    if (placement.place) place = std::make_shared<Admission>(std::move(placement.place));
    bool queued = st_.pool->Submit([self, place] {
      self->RunHandle();
      if (place) place->Release();
      asio::post(self->executor_, [self] { self->OnHandled(); });
    });
    if (!queued) {
      w_.Reset();
      w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w_.WriteHeader(503);
      w_.Write("503 Service Unavailable");
      keep_alive_ = false;
      WriteResponse();
      return;
    }
    ReadAhead();
  }

  void RunHandle(const Handle* refusal = nullptr) {
    w_.Reset();
    try {
      st_.router.Serve(w_, req_, refusal);
      return;
    } catch (const std::exception& e) {
      HandleFailed(e.what());
    } catch (...) {
      HandleFailed("unknown exception");
    }
  }

  // The safety net for a handle that threw: answer 500 and end the connection.
  void HandleFailed(std::string_view what) {
    logs::FromContext(req_.ctx).Error(
        "Request handler failed",
        {{"error", std::string(what)}, {"method", req_.method}, {"path", req_.path}});
    w_.Reset();
    w_.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w_.WriteHeader(500);
    w_.Write("500 Internal Server Error");
    handler_failed_ = true;
  }

  void OnHandled() {
    if (phase_ == Phase::kClosed) return;
    WriteResponse();
  }

  void WriteResponse() {
    phase_ = Phase::kWriting;
    bool keep = keep_alive_ && !handler_failed_ && !peer_gone_ &&
                !st_.shutting_down.load(std::memory_order_acquire);
    ResponseHead h = WriteResponseHead(head_, w_, req_.method, req_.version, keep);
    close_after_ = h.close;
    std::array<asio::const_buffer, 2> bufs{
        asio::buffer(head_), h.send_body ? asio::buffer(w_.body()) : asio::const_buffer()};
    Arm(st_.options.write_timeout);
    // The limit is on a stalled write, not a long one: each part the client takes restarts it,
    // so a slow reader of a large answer is served to the end.
    asio::async_write(
        sock_, bufs,
        [this](const error_code& ec, size_t written) -> size_t {
          if (ec) return 0;
          if (written > 0) Arm(st_.options.write_timeout);
          return kWritePart;
        },
        [self = shared_from_this()](const error_code& ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(const error_code& ec) {
    if (phase_ == Phase::kClosed) return;
    Disarm();
    cancel_.reset();
    if (ec || close_after_ || peer_gone_) {
      Close();
      return;
    }
    if (reading_ahead_) {
      // Stop the read-ahead; its completion carries on with the next request.
      phase_ = Phase::kWaitReadAhead;
      error_code ignored;
      sock_.cancel(ignored);
      return;
    }
    ReadNext();
  }

  // While a handle runs on a worker, keep reading: an end of stream or a reset means the client
  // has gone and the request's context is cancelled; bytes that arrive are the next pipelined
  // request and stay buffered for it.
  void ReadAhead() {
    if (buf_.size() >= kReadAheadLimit) return;
    reading_ahead_ = true;
    sock_.async_read_some(
        buf_.prepare(4096),
        [self = shared_from_this()](const error_code& ec, size_t n) { self->OnReadAhead(ec, n); });
  }

  void OnReadAhead(const error_code& ec, size_t n) {
    reading_ahead_ = false;
    if (phase_ == Phase::kClosed) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        peer_gone_ = true;
        if (cancel_) cancel_->Cancel();
        if (phase_ == Phase::kWaitReadAhead) Close();
        return;
      }
      if (phase_ == Phase::kWaitReadAhead) ReadNext();
      return;
    }
    buf_.commit(n);
    if (phase_ == Phase::kWaitReadAhead) {
      ReadNext();
    } else {
      ReadAhead();
    }
  }

  // Closes the sending side and drains what the client still sends for a short while, so the
  // error answer just written is read rather than lost to a reset.
  void LingerClose() {
    phase_ = Phase::kLinger;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    linger_.emplace(executor_);
    linger_->expires_after(kLingerTime);
    linger_->async_wait([self = shared_from_this()](const error_code&) { self->Close(); });
    Discard();
  }

  void Discard() {
    buf_.clear();
    sock_.async_read_some(buf_.prepare(4096),
                          [self = shared_from_this()](const error_code& ec, size_t) {
                            if (ec || self->phase_ != Phase::kLinger) {
                              self->Close();
                              return;
                            }
                            self->Discard();
                          });
  }

  void Close() {
    if (phase_ == Phase::kClosed) return;
    phase_ = Phase::kClosed;
    error_code ignored;
    Disarm();
    if (linger_) linger_->cancel();
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

  Server::State& st_;
  tcp::socket sock_;
  asio::any_io_executor executor_;
  std::string remote_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Request req_;
  BufferedResponse w_;
  std::string head_;
  std::string error_text_;
  std::shared_ptr<CancelSource> cancel_;
  std::optional<asio::steady_timer> linger_;
  asio::steady_timer deadline_;
  uint64_t deadline_generation_ = 0;
  Phase phase_ = Phase::kIdle;
  bool first_request_ = false;
  bool timed_out_ = false;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool handler_failed_ = false;
  bool reading_ahead_ = false;
  bool peer_gone_ = false;
};

}  // namespace

void Server::State::Accept() {
  asio::io_context& target = *contexts[next_context++ % contexts.size()];
  acceptor->async_accept(target, [this, &target](const error_code& ec, tcp::socket sock) {
    if (shutting_down.load(std::memory_order_acquire) || ec == asio::error::operation_aborted) {
      error_code ignored;
      sock.close(ignored);
      EndServing();
      return;
    }
    if (ec) {
      // Out of descriptors and the like: back off and try again rather than stop serving.
      accept_delay = accept_delay.count() == 0
                         ? std::chrono::milliseconds(5)
                         : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
      accept_retry->expires_after(accept_delay);
      accept_retry->async_wait([this](const error_code& tec) {
        if (tec || shutting_down.load(std::memory_order_acquire)) {
          EndServing();
          return;
        }
        Accept();
      });
      return;
    }
    accept_delay = std::chrono::milliseconds(0);
    error_code ignored;
    if (connectionCount() >= options.max_connections) {
      // Full: this one is turned away so that those already served keep being served.
      sock.close(ignored);
      Accept();
      return;
    }
    sock.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Connection>(*this, std::move(sock));
    conn->Register();
    asio::post(target, [conn] { conn->Start(); });
    Accept();
  });
}

void Server::State::EndServing() {
  if (serve_ended) return;
  serve_ended = true;
  if (on_serve_end) on_serve_end(Status(ErrServerClosed));
}

void Server::State::StopThreads() {
  if (threads_stopped) return;
  threads_stopped = true;
  guards.clear();
  for (auto& ctx : contexts) ctx->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (pool) pool->Stop();
}

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_unique<State>(router, options)) {}

Server::~Server() { state_->StopThreads(); }

Status Server::Listen(std::string_view host, int port) {
  State& st = *state_;
  std::string addr = std::string(host) + ":" + std::to_string(port);
  auto fail = [&](const error_code& ec) {
    error_code ignored;
    st.acceptor->close(ignored);
    return Status::Message("listen tcp " + addr + ": " + ec.message());
  };
  if (port < 0 || port > 65535) {
    return Status::Message("listen tcp " + addr + ": invalid port");
  }
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in, or IPv4 alone where there is no IPv6.
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    st.acceptor->open(ep.protocol(), ec);
    if (!ec) {
      st.acceptor->set_option(asio::ip::v6_only(false), ec);
    }
    if (ec) {
      error_code ignored;
      st.acceptor->close(ignored);
      ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      ec = {};
      st.acceptor->open(ep.protocol(), ec);
    }
    if (ec) return fail(ec);
  } else {
    tcp::resolver resolver(*st.contexts[0]);
    auto results = resolver.resolve(std::string(host), std::to_string(port),
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail(ec ? ec : asio::error::host_not_found);
    // Prefer IPv4, as clients that try "localhost" mostly start there.
    ep = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        ep = r.endpoint();
        break;
      }
    }
    st.acceptor->open(ep.protocol(), ec);
    if (ec) return fail(ec);
  }
  st.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) st.acceptor->bind(ep, ec);
  if (!ec) st.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  return OkStatus();
}

int Server::Port() const {
  error_code ec;
  auto ep = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Start(std::function<void(const Status&)> on_serve_end) {
  State& st = *state_;
  st.started = true;
  st.on_serve_end = std::move(on_serve_end);
  st.pool = std::make_unique<WorkerPool>(st.options.worker_threads, st.options.worker_queue);
  asio::post(*st.contexts[0], [&st] { st.Accept(); });
  for (auto& ctx : st.contexts) {
    st.threads.emplace_back([c = ctx.get()] { c->run(); });
  }
}

Status Server::Shutdown(std::chrono::milliseconds limit) {
  State& st = *state_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (!st.started) return OkStatus();

  // Stop accepting on the acceptor's own thread; once this has run, every connection that
  // will ever exist is registered.
  std::promise<void> stopped;
  asio::post(*st.contexts[0], [&st, &stopped] {
    st.shutting_down.store(true, std::memory_order_release);
    error_code ignored;
    st.acceptor->close(ignored);
    st.accept_retry->cancel();
    stopped.set_value();
  });
  stopped.get_future().wait();

  auto for_each_conn = [&st](void (Connection::*action)()) {
    // Collect under the lock, post outside it: dropping the last reference runs the
    // connection's destructor, which takes the lock itself.
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(st.mu);
      for (auto& [ptr, weak] : st.conns) {
        if (auto conn = weak.lock()) live.push_back(std::move(conn));
      }
    }
    for (auto& conn : live) {
      asio::post(conn->executor(), [conn, action] { ((*conn).*action)(); });
    }
  };
  for_each_conn(&Connection::Drain);

  bool all_closed;
  size_t remaining;
  {
    std::unique_lock lock(st.mu);
    all_closed = st.cv.wait_until(lock, deadline, [&st] { return st.conns.empty(); });
    remaining = st.conns.size();
  }
  if (!all_closed) {
    for_each_conn(&Connection::ForceClose);
    return Status::WithText(ErrShutdownTimeout, std::string(ErrShutdownTimeout.text) + " (" +
                                                    std::to_string(remaining) + " connections)");
  }
  st.StopThreads();
  return OkStatus();
}

}  // namespace velmo::server
