/*
 * Tests PrometheusMiddleware and Handler against the process-wide metric vectors. fakeWriter
 * models what a client receives: the first status wins and a body fixes 200. Since the counts live
 * for the whole process, each test or case uses its own route label, and the helper functions read
 * that label's counter, histogram count and in-flight gauge.
 */
#include "servicekit/metrics/middleware.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "servicekit/metrics/testing_parser.hpp"

namespace velmo::metrics {
namespace {

// Records what reaches the client: the first status wins, a body fixes 200.
class fakeWriter final : public server::ResponseWriter {
 public:
  server::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Whichever comes first, WriteHeader or Write, decides the status; after that nothing changes
    // it.
    if (!wrote) status = s;
    wrote = true;
  }
  void Write(std::string_view d) override {
    wrote = true;
    body += d;
  }

  server::Headers headers;
  int status = 200;
  bool wrote = false;
  std::string body;
};

// The middleware updates the process-wide vectors, so each test uses its own route label.
double requests(const std::string& method, const std::string& label, const std::string& status) {
  // WithLabelValues creates a missing series at zero, so a label that was never counted reads 0.
  return RequestCounter().WithLabelValues({method, label, status}).Value();
}
uint64_t observed(const std::string& method, const std::string& label) {
  return RequestDuration().WithLabelValues({method, label}).Read().count;
}
double inflight(const std::string& method, const std::string& label) {
  return InflightRequests().WithLabelValues({method, label}).Value();
}

void serve(const server::Handle& h, const std::string& method) {
  fakeWriter w;
  server::Request r;
  r.method = method;
  h(w, r, {});
}

TEST(PrometheusMiddlewareTest, CountsTheStatusTheClientReceives) {
  const struct {
    const char* name;
    server::Handle handle;
    const char* status;
  } cases[] = {
      {"body only",
       [](server::ResponseWriter& w, server::Request&, const server::Params&) { w.Write("ok"); },
       "200"},
      {"nothing written", [](server::ResponseWriter&, server::Request&, const server::Params&) {},
       "200"},
      {"created",
       [](server::ResponseWriter& w, server::Request&, const server::Params&) {
         w.WriteHeader(201);
       },
       "201"},
      {"guard rejection",
       [](server::ResponseWriter& w, server::Request&, const server::Params&) {
         w.Header().Set("Content-Type", "text/plain");
         w.WriteHeader(401);
         w.Write("{\"error\":\"unauthorized\"}\n");
       },
       "401"},
      // Later status changes never reach the client, so they are not counted either.
      {"second status ignored",
       [](server::ResponseWriter& w, server::Request&, const server::Params&) {
         w.WriteHeader(401);
         w.WriteHeader(500);
       },
       "401"},
      {"status after body ignored",
       [](server::ResponseWriter& w, server::Request&, const server::Params&) {
         w.Write("x");
         w.WriteHeader(500);
       },
       "200"},
  };
  // Each case is served twice, so its status series and histogram count must both reach 2 and the
  // in-flight gauge must be back at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The label includes the case name so that the cases do not add to each other's counts.
    const std::string label = std::string("/status/") + c.name;
    const auto h = PrometheusMiddleware(c.handle, label);
    serve(h, "POST");
    serve(h, "POST");
    EXPECT_EQ(requests("POST", label, c.status), 2);
    EXPECT_EQ(observed("POST", label), 2u);
    EXPECT_EQ(inflight("POST", label), 0);
  }
}

TEST(PrometheusMiddlewareTest, PassesWriterThroughAndCountsInFlight) {
  const std::string label = "/inflight";
  double seen = -1;
  const auto h = PrometheusMiddleware(
      [&](server::ResponseWriter& w, server::Request& r, const server::Params& p) {
        // Read while the handle runs: the wrapper has already taken this label's in-flight slot,
        // so 1 is expected.
        seen = inflight(r.method, label);
        w.Header().Set("X-Param", server::ParamByName(p, "id"));
        w.WriteHeader(204);
      },
      label);
  fakeWriter w;
  server::Request r;
  r.method = "DELETE";
  h(w, r, {{"id", "42"}});
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(inflight("DELETE", label), 0);
  EXPECT_EQ(w.status, 204);
  // statusWriter's Header returns the inner writer's headers, so a header set inside reaches the
  // client.
  EXPECT_EQ(w.headers.Get("X-Param"), "42");
}

TEST(PrometheusMiddlewareTest, ThrowingHandleReleasesInFlightAndIsNotCounted) {
  const std::string label = "/throws";
  const auto h = PrometheusMiddleware(
      [](server::ResponseWriter& w, server::Request&, const server::Params&) {
        // A status is written before the throw, yet neither 503 nor 200 may be counted, since
        // counting happens only after `next` returns.
        w.WriteHeader(503);
        throw std::runtime_error("handler failed");
      },
      label);
  EXPECT_THROW(serve(h, "GET"), std::runtime_error);
  EXPECT_EQ(inflight("GET", label), 0);
  // No duration is observed for a call that threw.
  EXPECT_EQ(observed("GET", label), 0u);
  EXPECT_EQ(requests("GET", label, "503"), 0);
  EXPECT_EQ(requests("GET", label, "200"), 0);
}

TEST(MetricsHandlerTest, ServesDefaultRegistry) {
  const std::string label = "/api/v1/apps/id";
  const auto h = PrometheusMiddleware(
      [](server::ResponseWriter& w, server::Request&, const server::Params&) { w.Write("{}"); },
      label);
  // One GET under a label used only here, so the scraped counter must read exactly 1.
  serve(h, "GET");

  fakeWriter w;
  server::Request r;
  r.method = "GET";
  // Handler takes no path parameters, unlike a Handle.
  Handler()(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto p = testing::ParseExposition(w.body);
  // A non-empty error means the body did not parse as the exposition format; the body is printed
  // to show why.
  ASSERT_EQ(p.error, "") << w.body;
  EXPECT_EQ(p.families.at("http_requests_total").help, "Total number of HTTP requests");
  EXPECT_EQ(p.families.at("http_request_duration_seconds").help,
            "Histogram of response time for HTTP requests");
  EXPECT_EQ(p.families.at("http_inflight_requests").help,
            "Current number of inflight HTTP requests");
  EXPECT_EQ(p.families.at("http_request_duration_seconds").type, "histogram");
  // Labels are looked up by name, so their order in the output does not matter here.
  EXPECT_EQ(p.Value("http_requests_total", {{"method", "GET"}, {"path", label}, {"status", "200"}}),
            1.0);
  EXPECT_EQ(p.Value("http_request_duration_seconds_count", {{"method", "GET"}, {"path", label}}),
            1.0);
  EXPECT_EQ(p.Value("http_inflight_requests", {{"method", "GET"}, {"path", label}}), 0.0);
  // The default registry also holds the process collector, whose start time appears whenever the
  // process files could be read.
  EXPECT_TRUE(p.Value("process_start_time_seconds").has_value());
}

}  // namespace
}  // namespace velmo::metrics
