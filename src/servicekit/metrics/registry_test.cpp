/*
 * Tests the metrics writer from the outside: each test fills counters, gauges or histograms
 * through their vectors, exposes a registry and checks either the exact text or the values read
 * back by ParseExposition. The parser is strict, so a passing parse also proves the text keeps the
 * format's rules on names, escapes, family blocks and histogram shape. Registries are built per
 * test, except the one test of DefaultRegistry(). The concurrency test runs writers and a scraper
 * together and then checks that no update was lost.
 */
#include "servicekit/metrics/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "servicekit/metrics/testing_parser.hpp"

namespace velmo::metrics {
namespace {

using testing::Labels;
using testing::ParseExposition;

// Each case pairs an input with its expected text; 123456 stays plain while 1e6 switches to
// exponent form, and 0.1 + 0.2 needs all 17 significant digits to stay exact.
TEST(FormatValueTest, ShortestExactForm) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {HUGE_VAL, "+Inf"},
      {-HUGE_VAL, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    // Tags a failure with the expected text, since the loop itself gives no hint which case broke.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatValue(c.in), c.want);
  }
}

// Only backslash, double quote and line feed are escaped; tab and CR pass through raw. For the
// case with the 0xFF byte, the expected line differs from the input.
TEST(ExpositionTest, LabelValuesAreEscaped) {
  const struct {
    std::string value;
    std::string line;
  } cases[] = {
      {"plain", "m{l=\"plain\"} 1\n"},
      {"back\\slash", "m{l=\"back\\\\slash\"} 1\n"},
      {"say \"hi\"", "m{l=\"say \\\"hi\\\"\"} 1\n"},
      {"two\nlines", "m{l=\"two\\nlines\"} 1\n"},
      {"tab\tand\rcr", "m{l=\"tab\tand\rcr\"} 1\n"},  // only \ " and LF are escaped
      {"caf\xC3\xA9", "m{l=\"caf\xC3\xA9\"} 1\n"},
      {"bad\xFFutf8", "m{l=\"bad\xEF\xBF\xBDutf8\"} 1\n"},
      {"", "m{l=\"\"} 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh registry per case keeps exactly one series in the text, so the whole exposition can
    // be compared.
    Registry reg;
    CounterVec vec("m", "h", {"l"});
    ASSERT_TRUE(reg.Register(vec).ok());
    vec.WithLabelValues({c.value}).Inc();
    const std::string text = reg.Expose();
    EXPECT_EQ(text, "# HELP m h\n# TYPE m counter\n" + c.line);
    const auto parsed = ParseExposition(text);
    ASSERT_EQ(parsed.error, "");
    // The 0xFF case is written out differently from what went in, so comparing the parsed value
    // with the input would fail; only the parse itself is checked there.
    if (c.value.find('\xFF') == std::string::npos) {
      EXPECT_EQ(parsed.Value("m", {{"l", c.value}}), 1.0);
    }
  }
}

TEST(ExpositionTest, HelpTextIsEscaped) {
  Registry reg;
  // HELP escapes backslash and line feed but leaves quotes alone, unlike label values.
  GaugeVec vec("g", "a \\ back\nslash \"quoted\"", {});
  ASSERT_TRUE(reg.Register(vec).ok());
  // With no label names the series takes an empty list and its line has no braces: "g 3".
  vec.WithLabelValues({}).Set(3);
  const std::string text = reg.Expose();
  EXPECT_EQ(text, "# HELP g a \\\\ back\\nslash \"quoted\"\n# TYPE g gauge\ng 3\n");
  const auto parsed = ParseExposition(text);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.families.at("g").help, "a \\ back\nslash \"quoted\"");
}

TEST(ExpositionTest, HistogramBucketsAreCumulative) {
  Registry reg;
  HistogramVec vec("d", "durations", {"m"}, {0.25, 1, 2.5});
  ASSERT_TRUE(reg.Register(vec).ok());
  auto& h = vec.WithLabelValues({"GET"});
  // Bounds 0.25, 1, 2.5: le=0.25 holds 0.125 and 0.25 (2), le=1 adds 0.5 and 1.0 (4), le=2.5 adds
  // nothing (4), +Inf adds 3 and 100 (6); sum is 104.875.
  for (double v : {0.125, 0.25, 0.5, 1.0, 3.0, 100.0}) h.Observe(v);  // bounds are inclusive
  EXPECT_EQ(reg.Expose(),
            "# HELP d durations\n# TYPE d histogram\n"
            "d_bucket{m=\"GET\",le=\"0.25\"} 2\n"
            "d_bucket{m=\"GET\",le=\"1\"} 4\n"
            "d_bucket{m=\"GET\",le=\"2.5\"} 4\n"
            "d_bucket{m=\"GET\",le=\"+Inf\"} 6\n"
            "d_sum{m=\"GET\"} 104.875\n"
            "d_count{m=\"GET\"} 6\n");
}

TEST(ExpositionTest, DefaultBucketsAndNaN) {
  HistogramVec vec("d", "h", {});
  auto& h = vec.WithLabelValues({});
  // NaN compares false against every bound, so it lands only in the +Inf bucket.
  h.Observe(std::nan(""));
  h.Observe(0.005);
  const auto s = h.Read();
  ASSERT_EQ(s.cumulative.size(), DefaultBuckets().size() + 1);
  EXPECT_EQ(s.cumulative.front(), 1u);                   // 0.005 is in le="0.005"
  // Index size-2 is the le="10" bucket, the last finite one; it holds only the 0.005 observation.
  EXPECT_EQ(s.cumulative[s.cumulative.size() - 2], 1u);  // NaN only in +Inf
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(DefaultBuckets(),
            (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}));
}

// A registry with every kind of family, awkward label values and the process collector; the
// whole text must read back under the format's rules with the values that were put in.
TEST(ExpositionTest, WholeRegistryParsesBack) {
  Registry reg;
  CounterVec requests("http_requests_total", "Total number of HTTP requests",
                      {"method", "path", "status"});
  GaugeVec inflight("http_inflight_requests", "Current number", {"method", "path"});
  HistogramVec duration("http_request_duration_seconds", "Histogram of response time",
                        {"method", "path"});
  // Registered but never given a series, so it must not appear in the text.
  CounterVec empty("never_used_total", "no series yet", {"x"});
  const auto process = NewProcessCollector();
  for (const Collector* c : std::initializer_list<const Collector*>{&requests, &inflight, &duration,
                                                                    &empty, process.get()}) {
    ASSERT_TRUE(reg.Register(*c).ok());
  }
  requests.WithLabelValues({"GET", "/api/v1/apps/id", "200"}).Add(3);
  requests.WithLabelValues({"POST", "/a\"b\\c\nd", "401"}).Inc();
  requests.WithLabelValues({"GET", "/api/v1/apps/id", "404"}).Inc();
  inflight.WithLabelValues({"GET", "/x"}).Inc();
  // A gauge starts at 0, so one Dec gives -1.
  inflight.WithLabelValues({"GET", "/y"}).Dec();
  duration.WithLabelValues({"GET", "/x"}).Observe(0.25);
  // Observations 0.25 and 7: le="0.25" counts 1 (bounds are inclusive), le="10" counts 2, sum
  // 7.25.
  duration.WithLabelValues({"GET", "/x"}).Observe(7);
  duration.WithLabelValues({"PUT", "/x"}).Observe(0.001);

  const std::string text = reg.Expose();
  const auto p = ParseExposition(text);
  ASSERT_EQ(p.error, "") << text;

  EXPECT_EQ(p.families.count("never_used_total"), 0u);  // vectors without series are left out
  EXPECT_EQ(p.families.at("http_requests_total").type, "counter");
  EXPECT_EQ(p.families.at("http_requests_total").help, "Total number of HTTP requests");
  EXPECT_EQ(p.families.at("http_request_duration_seconds").type, "histogram");
  EXPECT_EQ(p.families.at("http_inflight_requests").type, "gauge");
  EXPECT_EQ(p.Value("http_requests_total",
                    {{"method", "GET"}, {"path", "/api/v1/apps/id"}, {"status", "200"}}),
            3.0);
  EXPECT_EQ(p.Value("http_requests_total",
                    {{"method", "POST"}, {"path", "/a\"b\\c\nd"}, {"status", "401"}}),
            1.0);
  EXPECT_EQ(p.Value("http_inflight_requests", {{"method", "GET"}, {"path", "/y"}}), -1.0);
  const Labels get_x{{"method", "GET"}, {"path", "/x"}};
  EXPECT_EQ(p.Value("http_request_duration_seconds_count", get_x), 2.0);
  EXPECT_EQ(p.Value("http_request_duration_seconds_sum", get_x), 7.25);
  Labels le = get_x;
  le["le"] = "0.25";
  EXPECT_EQ(p.Value("http_request_duration_seconds_bucket", le), 1.0);
  le["le"] = "10";
  EXPECT_EQ(p.Value("http_request_duration_seconds_bucket", le), 2.0);

  // Families come out sorted by name, series sorted by label values: a stable scrape.
  EXPECT_LT(text.find("# HELP http_inflight_requests"),
            text.find("# HELP http_request_duration_seconds"));
  EXPECT_LT(text.find("# HELP http_request_duration_seconds"),
            text.find("# HELP http_requests_total"));
  EXPECT_LT(text.find("status=\"200\""), text.find("status=\"404\""));
  // process_ families sort after every http_ family here, and their values change between scrapes;
  // only the text before them must repeat exactly.
  const auto stable = [](const std::string& t) { return t.substr(0, t.find("# HELP process_")); };
  EXPECT_EQ(stable(text), stable(reg.Expose()));

  EXPECT_GT(p.Value("process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GT(p.Value("process_open_fds").value_or(0), 2);
  EXPECT_GE(p.Value("process_cpu_seconds_total").value_or(-1), 0);
  const double start = p.Value("process_start_time_seconds").value_or(0);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(start, now + 1);
  // The start time must lie within the last hour, allowing one second for clock rounding.
  EXPECT_GT(start, now - 3600);
}

TEST(RegistryTest, DuplicateNameIsRejected) {
  Registry reg;
  CounterVec a("same_name", "a", {});
  // Names clash across kinds: a gauge may not reuse a counter's name.
  GaugeVec b("same_name", "b", {});
  ASSERT_TRUE(reg.Register(a).ok());
  const Status s = reg.Register(b);
  EXPECT_TRUE(Is(s, ErrDuplicateMetric));
  // The error text is the sentinel's message followed by the clashing name.
  EXPECT_EQ(s.text(), "duplicate metric name: same_name");
}

TEST(RegistryTest, DefaultRegistryHoldsProcessCollector) {
  // Uses the process-wide registry, which holds the process collector before anything else is
  // registered.
  const auto p = ParseExposition(DefaultRegistry().Expose());
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.families.at("process_cpu_seconds_total").type, "counter");
  EXPECT_EQ(p.families.at("process_resident_memory_bytes").type, "gauge");
}

TEST(VectorTest, SameLabelsGiveSameSeries) {
  CounterVec vec("c", "h", {"a", "b"});
  Counter& x = vec.WithLabelValues({"1", "2"});
  EXPECT_EQ(&x, &vec.WithLabelValues({"1", "2"}));
  // {"1","2"} and {"12",""} would collide if the key were a concatenation of the values.
  EXPECT_NE(&x, &vec.WithLabelValues({"12", ""}));  // no ambiguity from concatenation
  x.Add(-5);                                        // counters never go down
  EXPECT_EQ(x.Value(), 0);
}

TEST(VectorTest, WrongLabelCountAborts) {
  CounterVec vec("c", "h", {"a", "b"});
  // EXPECT_DEATH matches the quoted text against what the dying process writes to stderr.
  EXPECT_DEATH(vec.WithLabelValues({"only one"}), "wrong number of label values");
  EXPECT_DEATH(CounterVec("bad-name", "h", {}), "invalid metric name");
  EXPECT_DEATH(HistogramVec("h", "h", {"le"}), "reserved");
}

// Many threads create the same series at once and increment them; nothing may be lost. A reader
// scrapes meanwhile, which must neither block the writers for long nor see a broken histogram.
TEST(VectorTest, ConcurrentUpdatesAreExact) {
  Registry reg;
  CounterVec counter("c_total", "h", {"k"});
  HistogramVec hist("h_seconds", "h", {"k"});
  ASSERT_TRUE(reg.Register(counter).ok());
  ASSERT_TRUE(reg.Register(hist).ok());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  std::string scrape_error;
  // scrape_error is written only by this thread and read after join(), so it needs no lock.
  std::thread scraper([&] {
    while (!done.load()) {
      const auto p = ParseExposition(reg.Expose());
      if (!p.error.empty()) scrape_error = p.error;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "t" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        counter.WithLabelValues({"shared"}).Inc();
        counter.WithLabelValues({own}).Inc();
        // i % 4 == 0 picks one observation in four for 0.001, which falls in the first default
        // bucket (0.005).
        hist.WithLabelValues({"shared"}).Observe(i % 4 == 0 ? 0.001 : 1.0);
      }
    });
  }
  for (auto& th : threads) th.join();
  done = true;
  scraper.join();
  EXPECT_EQ(scrape_error, "");
  EXPECT_EQ(counter.WithLabelValues({"shared"}).Value(), kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(counter.WithLabelValues({"t" + std::to_string(t)}).Value(), kPerThread);
  }
  const auto s = hist.WithLabelValues({"shared"}).Read();
  EXPECT_EQ(s.count, static_cast<uint64_t>(kThreads * kPerThread));
  // 8 threads × 20000 / 4 = 40000 observations land in the first bucket.
  EXPECT_EQ(s.cumulative[0], static_cast<uint64_t>(kThreads * kPerThread / 4));
}

}  // namespace
}  // namespace velmo::metrics
