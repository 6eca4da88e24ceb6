// Process statistics from /proc, read at scrape time. Each file is small and read in one go;
// a file that cannot be read leaves its family out of the scrape instead of failing it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "servicekit/metrics/registry.hpp"

namespace velmo::metrics {
namespace {

// Reads until read returns 0 instead of trusting a file size; an open or read failure gives
// nullopt and the caller leaves that family out.
std::optional<std::string> readFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The fields of /proc/self/stat after the command name (which may itself hold spaces and
// parentheses, hence the search for the last ")"). Index 0 is field 3, the process state.
std::vector<std::string_view> statFields(std::string_view stat) {
  std::vector<std::string_view> out;
  // The last ")" ends the command name, so text inside the name cannot shift the fields that
  // follow.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return out;
  size_t i = close + 1;
  while (i < stat.size()) {
    while (i < stat.size() && (stat[i] == ' ' || stat[i] == '\n')) ++i;
    const size_t start = i;
    while (i < stat.size() && stat[i] != ' ' && stat[i] != '\n') ++i;
    // Runs of spaces and the trailing newline are skipped, so no empty fields are produced.
    if (i > start) out.push_back(stat.substr(start, i - start));
  }
  return out;
}

double toDouble(std::string_view s) {
  // A failed parse leaves v at 0, so unparsable or negative text reads as 0.
  unsigned long long v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return static_cast<double>(v);
}

std::optional<double> bootTime() {
  const auto stat = readFile("/proc/stat");
  if (!stat) return std::nullopt;
  const size_t pos = stat->find("\nbtime ");
  if (pos == std::string::npos) return std::nullopt;
  // pos + 7 skips the newline and "btime " to reach the boot time in seconds since the epoch.
  return toDouble(std::string_view(*stat).substr(pos + 7));
}

std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", the only entries here that start with a dot.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

void addGauge(std::vector<Family>& out, const char* name, const char* help, Type type,
              double value) {
  // A family with a single unlabelled sample under the family's own name.
  Family f{name, help, type, {}};
  AppendSample(f.samples, name, {}, {}, value);
  out.push_back(std::move(f));
}

class processCollector final : public Collector {
 public:
  // Clock ticks per second and page size are read once; a failing sysconf gives a non-positive
  // tick rate, which disables the fields that divide by it.
  processCollector()
      : ticks_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
        page_size_(static_cast<double>(::sysconf(_SC_PAGESIZE))) {
    const auto stat = readFile("/proc/self/stat");
    const auto boot = bootTime();
    if (stat && boot && ticks_ > 0) {
      const auto fields = statFields(*stat);
      // Index i is field i+3, so index 19 is field 22, the start time in ticks after boot; e.g.
      // boot 1000, 500 ticks at 100 per second gives 1005.
      if (fields.size() > 19) start_time_ = *boot + toDouble(fields[19]) / ticks_;
    }
  }

  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  void Collect(std::vector<Family>& out) const override {
    if (const auto stat = readFile("/proc/self/stat")) {
      const auto fields = statFields(*stat);
      // Index 21 is the last one read below, so fewer fields leave all three families out.
      if (fields.size() > 21 && ticks_ > 0) {
        addGauge(out, "process_cpu_seconds_total",
                 "Total user and system CPU time spent in seconds.", Type::kCounter,
                 (toDouble(fields[11]) + toDouble(fields[12])) / ticks_);
        addGauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
                 toDouble(fields[20]));
        addGauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                 Type::kGauge, toDouble(fields[21]) * page_size_);
      }
    }
    if (const auto fds = openFds()) {
      addGauge(out, "process_open_fds", "Number of open file descriptors.", Type::kGauge, *fds);
    }
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      // rlim_cur is the soft limit, the one that applies to opening new descriptors.
      addGauge(out, "process_max_fds", "Maximum number of open file descriptors.", Type::kGauge,
               static_cast<double>(lim.rlim_cur));
    }
    // Set only at construction; absent when the stat files or tick rate were unusable then.
    if (start_time_) {
      addGauge(out, "process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", Type::kGauge,
               *start_time_);
    }
  }

 private:
  const double ticks_;
  const double page_size_;
  std::optional<double> start_time_;
};

}  // namespace

std::unique_ptr<Collector> NewProcessCollector() { return std::make_unique<processCollector>(); }

}  // namespace velmo::metrics
