/*
 * Defines the process-wide HTTP and security metric vectors, the wrapper that times and counts
 * each request, and the handler that serves the default registry. Each vector is a function-local
 * static created and registered on first call. The wrapper holds an in-flight gauge slot for the
 * whole call, and only after `next` returns normally does it record the duration and count the
 * status that statusWriter remembered. RegisterSecurityMetrics creates the fixed series ahead of
 * time so that they are scraped as zero before first use.
 */
#include "servicekit/metrics/middleware.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "servicekit/metrics/security.hpp"

namespace velmo::metrics {
namespace {

// Releases the in-flight slot however the wrapper is left.
class inflightGuard {
 public:
  // The gauge goes up on construction and down in the destructor, so an exception leaving `next`
  // still releases the slot.
  explicit inflightGuard(Gauge& g) : g_(g) { g_.Inc(); }
  ~inflightGuard() { g_.Dec(); }
  inflightGuard(const inflightGuard&) = delete;
  inflightGuard& operator=(const inflightGuard&) = delete;

 private:
  Gauge& g_;
};

// An int prints in at most 11 characters, so 16 bytes hold it; n is the number of characters
// written, e.g. 404 gives "404".
std::string statusText(int status) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "%d", status);
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// The vectors are built on first use and never destroyed: worker threads may still finish a
// request while static destructors run at exit.
CounterVec& RequestCounter() {
  // The static reference is initialised once even with concurrent first callers, so each vector is
  // built and registered a single time.
  static CounterVec& v = RegisterForever(new CounterVec(
      "http_requests_total", "Total number of HTTP requests", {"method", "path", "status"}));
  return v;
}

HistogramVec& RequestDuration() {
  static HistogramVec& v = RegisterForever(
      new HistogramVec("http_request_duration_seconds",
                       "Histogram of response time for HTTP requests", {"method", "path"}));
  return v;
}

GaugeVec& InflightRequests() {
  static GaugeVec& v = RegisterForever(new GaugeVec(
      "http_inflight_requests", "Current number of inflight HTTP requests", {"method", "path"}));
  return v;
}

namespace {

CounterVec& loginAttemptsVec() {
  static CounterVec& v = RegisterForever(new CounterVec(
      "velmo_login_attempts_total", "Password sign-in attempts by result", {"result"}));
  return v;
}

CounterVec& rateLimitedVec() {
  static CounterVec& v = RegisterForever(new CounterVec(
      "velmo_rate_limited_total", "Requests refused by a rate limit, by route group", {"route"}));
  return v;
}

GaugeVec& dbPoolVec() {
  static GaugeVec& v = RegisterForever(
      new GaugeVec("velmo_db_pool_connections", "Open database connections by state", {"state"}));
  return v;
}

}  // namespace

Counter& LoginAttempts(std::string_view result) {
  // Each distinct result text gets its own series, created at zero on first call.
  return loginAttemptsVec().WithLabelValues({result});
}

Counter& Lockouts() {
  // A vector with no labels: its only series is looked up once and the reference is cached in the
  // static.
  static Counter& c = RegisterForever(new CounterVec("velmo_lockouts_total",
                                                     "Keys locked after failed passwords", {}))
                          .WithLabelValues({});
  return c;
}

Counter& RateLimited(std::string_view route) { return rateLimitedVec().WithLabelValues({route}); }

Counter& RefreshReuseDetected() {
  static Counter& c = RegisterForever(new CounterVec("velmo_refresh_reuse_detected_total",
                                                     "Spent refresh tokens presented again", {}))
                          .WithLabelValues({});
  return c;
}

Gauge& PasswordQueueDepth() {
  static Gauge& g = RegisterForever(new GaugeVec("velmo_password_queue_depth",
                                                 "Password checks waiting for a hashing slot", {}))
                        .WithLabelValues({});
  return g;
}

Gauge& DBPoolConnections(std::string_view state) { return dbPoolVec().WithLabelValues({state}); }

// Calling each getter creates its series at zero so it shows up in scrapes before anything
// happens; route values are not fixed, so only the rate-limit vector is registered and it appears
// once a route is counted.
void RegisterSecurityMetrics() {
  for (std::string_view result :
       {kLoginSuccess, kLoginInvalid, kLoginLocked, kLoginRateLimited, kLoginOverloaded}) {
    LoginAttempts(result);
  }
  Lockouts();
  rateLimitedVec();
  RefreshReuseDetected();
  PasswordQueueDepth();
  DBPoolConnections("in_use");
  DBPoolConnections("idle");
}

namespace detail {

void statusWriter::WriteHeader(int status) {
  // Only the first WriteHeader before any body is recorded, yet every call is passed on to the
  // writer beneath.
  if (!wrote_header_) {
    wrote_header_ = true;
    status_ = status;
  }
  inner_.WriteHeader(status);
}

void statusWriter::Write(std::string_view data) {
  // A body fixes the status the client sees, so a later WriteHeader is no longer recorded and
  // status_ stays 200.
  wrote_header_ = true;
  inner_.Write(data);
}

}  // namespace detail

server::Handle PrometheusMiddleware(server::Handle next, std::string label) {
  // Touch the vectors now so that they are registered before the first scrape.
  RequestCounter();
  RequestDuration();
  InflightRequests();
  return [next = std::move(next), label = std::move(label)](
             server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    const auto start = std::chrono::steady_clock::now();
    // Taken after start and before `next`, so the gauge counts this request exactly while it runs.
    inflightGuard inflight(InflightRequests().WithLabelValues({r.method, label}));
    detail::statusWriter sw(w);
    // If `next` throws, the lines below are skipped: no duration and no count, only the gauge
    // release.
    next(sw, r, params);
    // duration<double> defaults to seconds, the unit of the histogram name.
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    RequestDuration().WithLabelValues({r.method, label}).Observe(elapsed.count());
    // The status label is the remembered status as text, e.g. "201", or "200" when nothing set
    // one.
    RequestCounter().WithLabelValues({r.method, label, statusText(sw.Status())}).Inc();
  };
}

server::Handler Handler() {
  return [](server::ResponseWriter& w, server::Request&) {
    // The exposition is built before headers and status are written, then sent in one Write.
    const std::string body = DefaultRegistry().Expose();
    w.Header().Set("Content-Type", kExpositionContentType);
    w.WriteHeader(200);
    w.Write(body);
  };
}

}  // namespace velmo::metrics
