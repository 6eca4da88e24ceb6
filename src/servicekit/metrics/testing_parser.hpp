// Test-only: a strict reader of the Prometheus text exposition format, written independently of
// the writer so that tests check the output against the format's rules rather than against the
// writer's own assumptions. Rejects what a Prometheus scrape would reject (bad names, bad
// escapes, samples without a TYPE, split families, duplicate series, broken histograms).
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::metrics::testing {

using Labels = std::map<std::string, std::string>;

// One sample line; name is the full sample name, so histogram lines keep their _bucket, _sum or
// _count suffix.
struct ParsedSample {
  std::string name;
  Labels labels;
  double value = 0;
};

// type stays empty until a TYPE line for the family is read.
struct ParsedFamily {
  std::string help;
  std::string type;
};

struct Parsed {
  std::map<std::string, ParsedFamily> families;
  std::vector<ParsedSample> samples;
  // On failure, the families and samples parsed so far are kept too.
  std::string error;  // empty when the text is valid

  // The value of the sample `name` with exactly `labels`, if present.
  std::optional<double> Value(const std::string& name, const Labels& labels = {}) const {
    // Labels must match exactly: a sample carrying an extra label, such as le, does not match a
    // query without it.
    for (const auto& s : samples) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return std::nullopt;
  }
};

namespace parser_detail {

// colon is true for metric names and false for label names, which may not contain ':'.
inline bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool isNameChar(char c, bool colon) {
  return isNameStart(c, colon) || (c >= '0' && c <= '9');
}

// Returns empty and leaves `s` untouched when the first character cannot start a name; otherwise
// consumes the name from `s`.
inline std::string readName(std::string_view& s, bool colon) {
  size_t i = 0;
  if (s.empty() || !isNameStart(s[0], colon)) return {};
  while (i < s.size() && isNameChar(s[i], colon)) ++i;
  std::string out(s.substr(0, i));
  s.remove_prefix(i);
  return out;
}

// strtod must consume the whole text, so "1x" or "1 " is rejected; unsigned "Inf" is accepted
// alongside "+Inf".
inline std::optional<double> readValue(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  if (s == "NaN") return std::nan("");
  if (s.empty()) return std::nullopt;
  std::string tmp(s);
  char* end = nullptr;
  const double v = std::strtod(tmp.c_str(), &end);
  if (end != tmp.c_str() + tmp.size()) return std::nullopt;
  return v;
}

// An exact family name wins; otherwise a _bucket, _sum or _count suffix is stripped, but only when
// the remaining name is a histogram family. "d_bucket" gives "d" if "d" is a histogram, else
// empty.
inline std::string familyOf(const std::string& name, const std::map<std::string, ParsedFamily>& f) {
  if (f.count(name)) return name;
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string_view sv(suffix);
    if (name.size() > sv.size() && name.ends_with(sv)) {
      std::string base = name.substr(0, name.size() - sv.size());
      auto it = f.find(base);
      if (it != f.end() && it->second.type == "histogram") return base;
    }
  }
  return {};
}

}  // namespace parser_detail

inline Parsed ParseExposition(std::string_view text) {
  using namespace parser_detail;
  Parsed p;
  // Records the message with the offending line and returns a copy of the parser state, so every
  // error path ends the parse at once.
  auto fail = [&](std::string msg, std::string_view line) {
    p.error = msg + " in line: " + std::string(line);
    return p;
  };
  // Empty text is valid; a non-empty text must end in a line feed, which guarantees every
  // find('\n') below succeeds.
  if (!text.empty() && !text.ends_with('\n')) return fail("missing final line feed", text);
  // current is the family whose block is open; seen holds (sample name, labels) pairs to catch
  // duplicate series.
  std::set<std::string> finished;  // families whose block has ended
  std::string current;
  std::set<std::pair<std::string, Labels>> seen;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const std::string_view whole = line;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are seven characters long, and the third character tells HELP from TYPE.
      const bool help = line[2] == 'H';
      line.remove_prefix(7);
      std::string name = readName(line, true);
      if (name.empty() || !line.starts_with(' ')) return fail("bad metadata name", whole);
      line.remove_prefix(1);
      if (finished.count(name)) return fail("family split", whole);
      // Metadata for a new name closes the previous block: HELP a, samples of a, HELP b makes a
      // finished, so a later HELP a fails as a split family.
      if (name != current) {
        if (!current.empty()) finished.insert(current);
        current = name;
      }
      auto& fam = p.families[name];
      if (help) {
        if (!fam.help.empty()) return fail("second HELP", whole);
        std::string h;
        for (size_t i = 0; i < line.size(); ++i) {
          if (line[i] == '\\') {
            if (i + 1 == line.size()) return fail("dangling escape", whole);
            const char n = line[++i];
            if (n == '\\')
              h += '\\';
            else if (n == 'n')
              h += '\n';
            else
              return fail("bad HELP escape", whole);
          } else {
            h += line[i];
          }
        }
        // An empty help is stored as " " so that a second HELP line is still caught by the
        // emptiness check.
        fam.help = h.empty() ? std::string(" ") : h;
      } else {
        if (!fam.type.empty()) return fail("second TYPE", whole);
        if (line != "counter" && line != "gauge" && line != "histogram" && line != "summary" &&
            line != "untyped") {
          return fail("bad type", whole);
        }
        fam.type = std::string(line);
      }
      continue;
    }
    if (line.starts_with('#')) continue;  // other comments are allowed
    ParsedSample s;
    s.name = readName(line, true);
    if (s.name.empty()) return fail("bad metric name", whole);
    // A sample must map to a family whose TYPE was already read and whose block is still the open
    // one.
    const std::string fam = familyOf(s.name, p.families);
    if (fam.empty() || p.families[fam].type.empty()) return fail("sample without TYPE", whole);
    if (fam != current) return fail("sample outside its family block", whole);
    if (line.starts_with('{')) {
      line.remove_prefix(1);
      // The loop also accepts "{}", an empty label set.
      while (!line.starts_with('}')) {
        std::string label = readName(line, false);
        if (label.empty() || !line.starts_with("=\"")) return fail("bad label", whole);
        line.remove_prefix(2);
        std::string value;
        for (;;) {
          if (line.empty()) return fail("unterminated label value", whole);
          const char c = line[0];
          line.remove_prefix(1);
          if (c == '"') break;
          if (c == '\n') return fail("raw line feed in label value", whole);
          if (c == '\\') {
            if (line.empty()) return fail("dangling escape", whole);
            const char n = line[0];
            line.remove_prefix(1);
            if (n == '\\')
              value += '\\';
            else if (n == '"')
              value += '"';
            else if (n == 'n')
              value += '\n';
            else
              return fail("bad label escape", whole);
          } else {
            value += c;
          }
        }
        // The same label name twice on one line is rejected.
        if (!s.labels.emplace(label, value).second) return fail("duplicate label", whole);
        if (line.starts_with(','))
          line.remove_prefix(1);
        else if (!line.starts_with('}'))
          return fail("bad label separator", whole);
      }
      line.remove_prefix(1);
    }
    if (!line.starts_with(' ')) return fail("missing value", whole);
    line.remove_prefix(1);
    // Only the text up to the next space is the value; a timestamp after it is not checked.
    const size_t sp = line.find(' ');  // an optional timestamp may follow
    const auto v = readValue(line.substr(0, sp));
    if (!v) return fail("bad value", whole);
    s.value = *v;
    // Duplicates are keyed by the full sample name, so d_sum and d_count with the same labels do
    // not clash.
    if (!seen.emplace(s.name, s.labels).second) return fail("duplicate series", whole);
    p.samples.push_back(std::move(s));
  }
  // Histogram rules per series: ascending le, cumulative counts, +Inf equal to _count, a _sum.
  for (const auto& [name, fam] : p.families) {
    if (fam.type != "histogram") continue;
    // Buckets are grouped by their labels without le, in the order they appeared in the text.
    std::map<Labels, std::vector<std::pair<double, double>>> buckets;
    for (const auto& s : p.samples) {
      if (s.name != name + "_bucket") continue;
      auto it = s.labels.find("le");
      if (it == s.labels.end()) return fail("bucket without le", name);
      const auto le = readValue(it->second);
      if (!le) return fail("bad le", name);
      Labels rest = s.labels;
      rest.erase("le");
      buckets[rest].emplace_back(*le, s.value);
    }
    for (const auto& [labels, bs] : buckets) {
      for (size_t i = 1; i < bs.size(); ++i) {
        // le must rise strictly and counts must never fall from one bucket to the next.
        if (!(bs[i - 1].first < bs[i].first)) return fail("le not ascending", name);
        if (bs[i - 1].second > bs[i].second) return fail("buckets not cumulative", name);
      }
      if (bs.empty() || !std::isinf(bs.back().first)) return fail("no +Inf bucket", name);
      const auto count = p.Value(name + "_count", labels);
      // The last bucket's count must equal the series' _count exactly.
      if (!count || *count != bs.back().second) return fail("+Inf differs from _count", name);
      if (!p.Value(name + "_sum", labels)) return fail("no _sum", name);
    }
  }
  return p;
}

}  // namespace velmo::metrics::testing
