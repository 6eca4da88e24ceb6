/*
 * Implements the metric types and the text exposition. Names are checked when a vector is built,
 * and misuse aborts through fatal. metricVec keeps one heap-allocated series per tuple of label
 * values in a map ordered by labelsLess, looked up under a shared lock and inserted under an
 * exclusive one. Collect turns every series into sample text with the subclass's render.
 * Registry::Expose gathers the families of each registered collector under its mutex, sorts them
 * by name and writes HELP and TYPE lines before each family's samples.
 */
#include "servicekit/metrics/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmo::metrics {
namespace {

// Misuse of the API (a bad metric name, a wrong number of label values) is a programming error
// that no caller can handle; stop loudly at the first request that hits it.
[[noreturn]] void fatal(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

bool validName(std::string_view s, bool allow_colon) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (allow_colon && c == ':');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

void checkNames(std::string_view name, const std::vector<std::string>& label_names) {
  if (!validName(name, true)) fatal("invalid metric name", name);
  for (size_t i = 0; i < label_names.size(); ++i) {
    const auto& l = label_names[i];
    // Label names starting with "__" are rejected, besides the character rules.
    if (!validName(l, false) || l.starts_with("__")) fatal("invalid label name", l);
    for (size_t j = 0; j < i; ++j) {
      // Each name is compared with all earlier ones, so any repeat aborts.
      if (label_names[j] == l) fatal("duplicate label name", l);
    }
  }
}

// Length of the valid UTF-8 sequence at s[i], 0 when invalid. Prometheus rejects label values
// that are not UTF-8, so such bytes are replaced rather than passed on.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // ASCII is a single byte; the ranges below follow UTF-8's rules for valid lead and continuation
  // bytes.
  if (b0 < 0x80) return 1;
  // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // Rejects overlong three-byte forms after 0xE0 and the surrogate range after 0xED.
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    // Rejects overlong forms after 0xF0 and code points above U+10FFFF after 0xF4.
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F)) return 0;
    return 4;
  }
  // Stray continuation bytes and leads from 0xF5 up are invalid.
  return 0;
}

void appendLabelValue(std::string& out, std::string_view v) {
  size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    // Backslash, double quote and newline are the characters the exposition format escapes in
    // label values.
    switch (c) {
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      default:
        break;
    }
    const size_t n = utf8Length(v, i);
    // Each invalid byte becomes one replacement character and the scan goes on at the next byte;
    // e.g. a three-byte sequence cut after two bytes gives two replacements.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
    } else {
      out.append(v.substr(i, n));
      i += n;
    }
  }
}

// HELP text escapes only backslash and newline, unlike label values, which also escape quotes.
void appendHelp(std::string& out, std::string_view help) {
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only for a value outside the enumerators.
  return "untyped";
}

int compareSv(std::string_view a, std::string_view b) { return a.compare(b); }

}  // namespace

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> buckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// Shortest text that reads back to the same double, switching to exponent form for large and
// tiny magnitudes the way Prometheus' own clients do (1e+06, 1e-05).
std::string FormatValue(double v) {
  // The exposition format spells these special values this way.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip scientific form first, only to read off the decimal exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // Skips a '+' because from_chars for integers does not accept one.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // e.g. 1e6 stays "1e+06" and 0.00001 stays "1e-05", while 123456 (exponent 5) and 0.0001
  // (exponent -4) are written in fixed form.
  if (exp < -4 || exp >= 6) return std::string(sci);
  // Shortest fixed form that reads back the same, e.g. 0.25 gives "0.25" and 2 gives "2".
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendSample(std::string& out, std::string_view name, std::span<const std::string> names,
                  std::span<const std::string> values, double value) {
  // values is indexed by the position of each name, so it must be at least as long as names; no
  // names gives a bare metric name.
  out += name;
  if (!names.empty()) {
    out += '{';
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ',';
      out += names[i];
      out += "=\"";
      appendLabelValue(out, values[i]);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

void Counter::Add(double v) {
  // !(v >= 0) rejects both negative values and NaN, so a counter never decreases.
  if (!(v >= 0)) return;
  value_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds.size() + 1)) {}

void Histogram::Observe(double v) {
  // NaN compares false with every bound and lands in +Inf, as in other clients.
  size_t i = bounds_.size();
  if (!std::isnan(v)) {
    // lower_bound finds the first bound not below v, so a value equal to a bound counts in that
    // bucket; with bounds {0.1, 0.5}, 0.1 goes to 0, 0.3 to 1 and 0.7 to 2.
    i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A NaN observation also makes the sum NaN.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.cumulative.resize(bounds_.size() + 1);
  uint64_t total = 0;
  // Running totals turn the per-bucket counts into cumulative ones, and the last total is the
  // count; the loads are separate, so under concurrent Observe calls sum and count may come from
  // slightly different moments.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = total;
  }
  s.count = total;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

namespace detail {

bool labelsLess::operator()(const std::vector<std::string>& a,
                            std::span<const std::string_view> b) const {
  // Lexicographic order over the label values, shorter tuples first on a tie; the two overloads
  // let the map be searched with string_views without building strings.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int c = compareSv(a[i], b[i]);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

bool labelsLess::operator()(std::span<const std::string_view> a,
                            const std::vector<std::string>& b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int c = compareSv(a[i], b[i]);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

template <typename S>
metricVec<S>::metricVec(std::string name, std::string help, std::vector<std::string> label_names,
                        Type type)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)),
      type_(type) {
  checkNames(name_, label_names_);
}

template <typename S>
S& metricVec<S>::get(std::span<const std::string_view> values) {
  // A wrong number of values is a programming error and aborts.
  if (values.size() != label_names_.size()) fatal("wrong number of label values for", name_);
  {
    // Fast path: an existing series is found under the shared lock only.
    std::shared_lock lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  // Searched again under the exclusive lock, because another thread may have inserted the same
  // values between the two locks.
  auto it = series_.find(values);
  if (it == series_.end()) {
    it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), make()).first;
  }
  // The series lives on the heap behind the map's pointer, so inserting other series does not move
  // it and the returned reference stays usable.
  return *it->second;
}

template <typename S>
void metricVec<S>::Collect(std::vector<Family>& out) const {
  Family f{name_, help_, type_, {}};
  {
    std::shared_lock lock(mu_);
    // A vector with no series yet gives no family at all, so no HELP or TYPE lines either.
    if (series_.empty()) return;
    for (const auto& [values, series] : series_) render(f.samples, values, *series);
  }
  out.push_back(std::move(f));
}

// The template members are defined in this file, so each series type used is instantiated here.
template class metricVec<Counter>;
template class metricVec<Gauge>;
template class metricVec<Histogram>;

}  // namespace detail

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : metricVec(std::move(name), std::move(help), std::move(label_names), Type::kCounter) {}

std::unique_ptr<Counter> CounterVec::make() const { return std::make_unique<Counter>(); }

void CounterVec::render(std::string& out, const std::vector<std::string>& values,
                        const Counter& series) const {
  AppendSample(out, name_, label_names_, values, series.Value());
}

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
    : metricVec(std::move(name), std::move(help), std::move(label_names), Type::kGauge) {}

std::unique_ptr<Gauge> GaugeVec::make() const { return std::make_unique<Gauge>(); }

void GaugeVec::render(std::string& out, const std::vector<std::string>& values,
                      const Gauge& series) const {
  AppendSample(out, name_, label_names_, values, series.Value());
}

namespace {

std::vector<double> checkedBuckets(std::vector<double> b, std::string_view name) {
  // An empty list means the default buckets.
  if (b.empty()) b = DefaultBuckets();
  // A trailing +Inf is implied; accept it but do not keep it.
  if (std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (size_t i = 0; i < b.size(); ++i) {
    // NaN or a bound not strictly above the previous one aborts; e.g. {1, 1} fails.
    if (std::isnan(b[i]) || (i > 0 && !(b[i - 1] < b[i]))) {
      fatal("histogram buckets must be strictly ascending", name);
    }
  }
  return b;
}

std::vector<std::string> withLe(std::vector<std::string> names, std::string_view metric) {
  for (const auto& n : names) {
    if (n == "le") fatal("label name \"le\" is reserved in histogram", metric);
  }
  // "le" goes after the user's labels, so each bucket sample lists its bound last.
  names.emplace_back("le");
  return names;
}

std::vector<std::string> leTexts(const std::vector<double>& bounds) {
  std::vector<std::string> out;
  out.reserve(bounds.size() + 1);
  // Bound texts are formatted once per vector, e.g. 0.005 gives "0.005", and "+Inf" is added for
  // the last bucket.
  for (const double b : bounds) out.push_back(FormatValue(b));
  out.emplace_back("+Inf");
  return out;
}

}  // namespace

// name_ and label_names_ belong to the base, which is built before these members, so the helpers
// can read them.
HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> buckets)
    : metricVec(std::move(name), std::move(help), std::move(label_names), Type::kHistogram),
      buckets_(checkedBuckets(std::move(buckets), name_)),
      bucket_labels_(withLe(label_names_, name_)),
      le_texts_(leTexts(buckets_)) {}

std::unique_ptr<Histogram> HistogramVec::make() const {
  return std::make_unique<Histogram>(buckets_);
}

void HistogramVec::render(std::string& out, const std::vector<std::string>& values,
                          const Histogram& series) const {
  // One snapshot, so the buckets, _count and _sum are all rendered from the same reading.
  const Histogram::Snapshot s = series.Read();
  const std::string bucket_name = name_ + "_bucket";
  std::vector<std::string> bucket_values = values;
  // One extra slot that each bucket line overwrites with its bound text.
  bucket_values.emplace_back();
  for (size_t i = 0; i < s.cumulative.size(); ++i) {
    bucket_values.back() = le_texts_[i];
    AppendSample(out, bucket_name, bucket_labels_, bucket_values,
                 static_cast<double>(s.cumulative[i]));
  }
  AppendSample(out, name_ + "_sum", label_names_, values, s.sum);
  AppendSample(out, name_ + "_count", label_names_, values, static_cast<double>(s.count));
}

Status Registry::Register(const Collector& collector) {
  // Names are asked for before locking, so the collector's own code runs outside the registry's
  // lock.
  const std::vector<std::string> names = collector.Names();
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& n : names) {
    // A name already held by any registered collector rejects the whole collector, and none of its
    // names are added.
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) {
      return Status::WithText(ErrDuplicateMetric, std::string(ErrDuplicateMetric.text) + ": " + n);
    }
  }
  names_.insert(names_.end(), names.begin(), names.end());
  // Only a pointer is kept: the collector must outlive the registry's use of it.
  collectors_.push_back(&collector);
  return OkStatus();
}

std::string Registry::Expose() const {
  std::vector<Family> families;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every collector is called while the registry's mutex is held.
    for (const Collector* c : collectors_) c->Collect(families);
  }
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  std::string out;
  size_t size = 0;
  // Reserve estimate: sample text, help, the name twice, and 32 bytes for the "# HELP ", "# TYPE "
  // and type-word overhead.
  for (const auto& f : families) size += f.samples.size() + f.help.size() + 2 * f.name.size() + 32;
  out.reserve(size);
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendHelp(out, f.help);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    out += f.samples;
  }
  return out;
}

Registry& DefaultRegistry() {
  // The lambda runs once, even with concurrent first callers, because the pointer is a
  // function-local static.
  static Registry* const registry = [] {
    // Released on purpose: the default registry and its collectors live until exit.
    auto* r = new Registry();
    (void)r->Register(*NewProcessCollector().release());
    return r;
  }();
  return *registry;
}

}  // namespace velmo::metrics
