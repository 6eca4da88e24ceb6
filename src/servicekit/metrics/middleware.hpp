// The HTTP metrics of the service: request count, duration and requests in flight per method
// and route label, the wrapper that records them around a route, and the GET /metrics handler.
#pragma once

#include <string>

#include "servicekit/metrics/registry.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::metrics {

// http_requests_total{method, path, status}. Registered in DefaultRegistry() on first use.
CounterVec& RequestCounter();
// http_request_duration_seconds{method, path}, default buckets.
HistogramVec& RequestDuration();
// http_inflight_requests{method, path}.
GaugeVec& InflightRequests();

// Wraps `next` so that each request is counted under (method, `label`): the in-flight gauge
// while it runs (released on every way out, including an exception escaping `next`), then,
// only when `next` returns, its duration and its status. `label` is the route's fixed label,
// never the request path, so the number of series stays bounded.
server::Handle PrometheusMiddleware(server::Handle next, std::string label);

// Serves the text exposition of DefaultRegistry().
server::Handler Handler();

// The content type of the text exposition format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

namespace detail {

// A response writer that remembers the status the client will receive: 200 unless the first
// WriteHeader before any body says otherwise (later calls are ignored by the writer beneath, so
// they are not recorded either).
class statusWriter final : public server::ResponseWriter {
 public:
  explicit statusWriter(server::ResponseWriter& inner) : inner_(inner) {}

  server::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;

  int Status() const { return status_; }

 private:
  server::ResponseWriter& inner_;
  int status_ = 200;
  bool wrote_header_ = false;
};

}  // namespace detail

}  // namespace velmo::metrics
