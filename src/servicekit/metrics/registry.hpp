// Metrics in the Prometheus model: counter, gauge and histogram vectors keyed by label values, a
// registry that gathers them, and the text exposition format (version 0.0.4) that Prometheus
// scrapes. A vector creates the series for a label combination on first use and hands out a
// reference that stays valid for the vector's lifetime, so hot paths update plain atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::metrics {

// Register was given a collector with a metric name the registry already holds.
inline constexpr Error ErrDuplicateMetric{"duplicate metric name"};

// 0.005 … 10 seconds: the usual latency spread of a web request.
const std::vector<double>& DefaultBuckets();

// A value that only goes up. Safe for concurrent use.
class Counter {
 public:
  void Inc() { Add(1); }
  // `v` must not be negative; a negative value is ignored (a counter never goes down).
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// A value that goes up and down. Safe for concurrent use.
class Gauge {
 public:
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets with fixed upper bounds. Observe takes no lock.
class Histogram {
 public:
  // `bounds` is sorted ascending, without +Inf, and must outlive the histogram.
  explicit Histogram(const std::vector<double>& bounds);

  void Observe(double v);

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per bound, then +Inf
    double sum = 0;
    uint64_t count = 0;  // equals cumulative.back()
  };
  // A consistent-enough view for exposition: buckets are cumulative and _count always equals
  // the +Inf bucket, even while observations race with the read.
  Snapshot Read() const;

 private:
  const std::vector<double>& bounds_;
  // Per-bucket (not cumulative) counts; the last slot is the +Inf bucket.
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

// One metric family ready for exposition: its sample lines are already rendered.
struct Family {
  std::string name;
  std::string help;
  Type type;
  std::string samples;  // complete lines, each ending in "\n"
};

// Anything the registry can gather. Implementations are safe for concurrent use.
class Collector {
 public:
  virtual ~Collector() = default;
  // The metric family names this collector produces (checked for clashes at registration).
  virtual std::vector<std::string> Names() const = 0;
  // Appends the current state of each family that has at least one series.
  virtual void Collect(std::vector<Family>& out) const = 0;
};

// Appends one sample line: name{l1="v1",...} value. Label values are escaped; `names` and
// `values` have the same length.
void AppendSample(std::string& out, std::string_view name, std::span<const std::string> names,
                  std::span<const std::string> values, double value);
// The number as the text format expects it: shortest exact form, "+Inf", "-Inf", "NaN".
std::string FormatValue(double v);

namespace detail {

// Orders label value lists; also compares against a list of string_views so that lookups on
// the hot path do not build a key.
struct labelsLess {
  using is_transparent = void;
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
    return a < b;
  }
  bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const;
  bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const;
};

// The label bookkeeping shared by the three vector kinds.
template <typename S>
class metricVec : public Collector {
 public:
  metricVec(std::string name, std::string help, std::vector<std::string> label_names, Type type);

  // The series for `values` (one per label name, in order), created on first use. A wrong
  // number of values is a programming error and aborts the process.
  S& WithLabelValues(std::initializer_list<std::string_view> values) {
    return get(std::span<const std::string_view>(values.begin(), values.size()));
  }
  S& WithLabelValues(std::span<const std::string_view> values) { return get(values); }

  const std::string& name() const { return name_; }
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;

 protected:
  virtual std::unique_ptr<S> make() const = 0;
  virtual void render(std::string& out, const std::vector<std::string>& values,
                      const S& series) const = 0;

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;

 private:
  S& get(std::span<const std::string_view> values);

  const Type type_;
  mutable std::shared_mutex mu_;
  // Sorted by label values, which gives the exposition a stable order.
  std::map<std::vector<std::string>, std::unique_ptr<S>, labelsLess> series_;  // guarded by mu_
};

extern template class metricVec<Counter>;
extern template class metricVec<Gauge>;
extern template class metricVec<Histogram>;

}  // namespace detail

// Counters by label values.
class CounterVec final : public detail::metricVec<Counter> {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);

 private:
  std::unique_ptr<Counter> make() const override;
  void render(std::string& out, const std::vector<std::string>& values,
              const Counter& series) const override;
};

// Gauges by label values.
class GaugeVec final : public detail::metricVec<Gauge> {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names);

 private:
  std::unique_ptr<Gauge> make() const override;
  void render(std::string& out, const std::vector<std::string>& values,
              const Gauge& series) const override;
};

// Histograms by label values, all with the same bucket bounds. The label name "le" is reserved.
class HistogramVec final : public detail::metricVec<Histogram> {
 public:
  // `buckets`: ascending upper bounds without +Inf; DefaultBuckets() when empty.
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> buckets = {});

 private:
  std::unique_ptr<Histogram> make() const override;
  void render(std::string& out, const std::vector<std::string>& values,
              const Histogram& series) const override;

  const std::vector<double> buckets_;
  const std::vector<std::string> bucket_labels_;  // label_names_ followed by "le"
  const std::vector<std::string> le_texts_;       // each bound formatted, then "+Inf"
};

// A set of collectors exposed together. Safe for concurrent use.
class Registry {
 public:
  // Adds `collector`, which must outlive the registry. Fails with ErrDuplicateMetric when one of
  // its names is already registered (nothing is added then).
  Status Register(const Collector& collector);
  // The text exposition of every registered family with at least one series, sorted by name.
  std::string Expose() const;

 private:
  mutable std::mutex mu_;
  std::vector<const Collector*> collectors_;  // guarded by mu_
  std::vector<std::string> names_;            // guarded by mu_
};

// The process-wide registry that GET /metrics serves. It starts out holding the process
// collector (CPU time, memory, open descriptors, start time). Never destroyed, so threads still
// running at exit can keep updating metrics.
Registry& DefaultRegistry();

// Registers `vec` in DefaultRegistry() and returns it; never destroyed, like the registry. A
// name that is already registered is a programming error and aborts the process. Meant for a
// function-local static: `static CounterVec& v = RegisterForever(new CounterVec(...));`.
template <typename V>
V& RegisterForever(V* vec) {
  if (Status s = DefaultRegistry().Register(*vec); !s.ok()) {
    std::fprintf(stderr, "metrics: %s\n", s.text().c_str());
    std::abort();
  }
  return *vec;
}

// A collector for the process statistics read from /proc (Linux).
std::unique_ptr<Collector> NewProcessCollector();

}  // namespace velmo::metrics
