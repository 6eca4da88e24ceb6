/*
 * Checks the logger's output byte for byte by installing a sink that collects lines in a vector.
 * The cases cover key order, levels, sorted maps against ordered records, error text, escaping,
 * local time offsets, and carrying a logger and request id through a Context. One last test uses
 * the real standard error sink under many threads. SetUp clears and reinstalls the capture, and
 * TearDown restores standard error.
 */
#include "servicekit/logs/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/encoding.hpp"

namespace velmo::logs {
namespace {

inline constexpr Error ErrBroken{"store broken"};

class LoggerTest : public ::testing::Test {
 protected:
  // Also called again inside table tests to start a fresh capture.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.clear();
    }
    // The lock is needed because the sink may be called from any thread that logs.
    SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { ResetSink(); }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The only line written, with its time replaced by T so that whole lines can be compared.
  std::string onlyLine() {
    const auto all = lines();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return {};
    // The time changes on every run, so it is replaced before whole lines are compared.
    static const std::regex time_re("\"time\":\"[^\"]*\"");
    return std::regex_replace(all.back(), time_re, "\"time\":\"T\"");
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LoggerTest, KeyOrderLevelLoggerFieldsLineFieldsTimeMessage) {
  // Logger fields keep the order of the With calls, not alphabetical order: b_first comes before
  // a_second. Line fields follow them, and time and message always come last.
  const Logger l = Process().With("b_first", 1).With({{"a_second", "x"}, {"c_third", false}});
  l.Info("hello", {{"z", nullptr}, {"y", 2.5}});
  EXPECT_EQ(onlyLine(),
            "{\"level\":\"info\",\"b_first\":1,\"a_second\":\"x\",\"c_third\":false,"
            "\"z\":null,\"y\":2.5,\"time\":\"T\",\"message\":\"hello\"}\n");
}

TEST_F(LoggerTest, Levels) {
  const struct {
    void (Logger::*log)(std::string_view, std::initializer_list<Field>) const;
    const char* level;
  } cases[] = {{&Logger::Debug, "debug"},
               {&Logger::Info, "info"},
               {&Logger::Warn, "warn"},
               {&Logger::Error, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Calling SetUp clears the lines, so onlyLine sees just this level's line.
    SetUp();
    (Process().*c.log)("m", {});
    EXPECT_EQ(onlyLine(),
              std::string("{\"level\":\"") + c.level + "\",\"time\":\"T\",\"message\":\"m\"}\n");
  }
}

// The std::map and nlohmann::json come out with sorted keys: a before b, alpha before zeta, and x
// before y inside alpha. The ordered_json keeps name before id, and the vector keeps 3, 1, 2.
TEST_F(LoggerTest, NestedValuesSortMapKeysAndKeepRecordOrder) {
  const std::map<std::string, std::vector<std::string>> query{{"b", {"2", "1"}}, {"a", {"x"}}};
  nlohmann::json map = {{"zeta", 1}, {"alpha", {{"y", 1}, {"x", 2}}}};
  nlohmann::ordered_json record;
  record["name"] = "n";
  record["id"] = 7;
  Process().Info(
      "nested",
      {{"query", query}, {"map", map}, {"record", record}, {"list", std::vector<int>{3, 1, 2}}});
  EXPECT_EQ(onlyLine(),
            "{\"level\":\"info\",\"query\":{\"a\":[\"x\"],\"b\":[\"2\",\"1\"]},"
            "\"map\":{\"alpha\":{\"x\":2,\"y\":1},\"zeta\":1},\"record\":{\"name\":\"n\",\"id\":7},"
            "\"list\":[3,1,2],\"time\":\"T\",\"message\":\"nested\"}\n");
}

TEST_F(LoggerTest, ErrorFieldHoldsTheWrappedText) {
  // Wrap puts "load identity: " in front of the error's own text, and Err logs that text under the
  // key "error".
  const Status s = Status(ErrBroken).Wrap("load identity");
  Process().With("realm_id", "r1").Error("Failed to start session", {Err(s)});
  EXPECT_EQ(onlyLine(),
            "{\"level\":\"error\",\"realm_id\":\"r1\",\"error\":\"load identity: store broken\","
            "\"time\":\"T\",\"message\":\"Failed to start session\"}\n");
}

// Whatever a client manages to put into a logged value, the line stays one valid JSON object.
TEST_F(LoggerTest, ValuesAreEscapedIntoOneLine) {
  Process().Info("a \"quoted\"\nmessage", {{"v", "<script>&\t\x01\\ \xFF end"}});
  const std::string line = onlyLine();
  EXPECT_EQ(line,
            "{\"level\":\"info\",\"v\":\"\\u003cscript\\u003e\\u0026\\t\\u0001\\\\ \\ufffd end\","
            "\"time\":\"T\",\"message\":\"a \\\"quoted\\\"\\nmessage\"}\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["message"], "a \"quoted\"\nmessage");
}

TEST_F(LoggerTest, TimeIsToTheSecondWithLocalOffset) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  const struct {
    const char* tz;
    const char* suffix;
  } cases[] = {{"CET-1", "+01:00"}, {"<-0330>3:30", "-03:30"}, {"UTC0", "Z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // tzset makes the C library reread TZ before the next local time conversion.
    tzset();
    SetUp();
    // time() reads the coarse clock, which can lag the logger's clock by a tick
    // across a second boundary; take both ends from the same clock.
    const auto before = std::chrono::system_clock::now();
    Process().Info("t");
    const auto after = std::chrono::system_clock::now();
    const auto parsed = nlohmann::json::parse(lines().back());
    const std::string t = parsed["time"];
    static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
    EXPECT_TRUE(std::regex_match(t, re)) << t;
    EXPECT_TRUE(t.ends_with(c.suffix)) << t;
    const std::string b = FormatRFC3339Local(before);
    const std::string a = FormatRFC3339Local(after);
    // A second boundary may fall between before and after, so either formatting is accepted.
    EXPECT_TRUE(t == b || t == a) << t;
  }
  // Restores TZ so that later tests run in the original zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoggerTest, ContextCarriesLoggerAndRequestId) {
  Context ctx;
  // An empty context yields the process logger, whose lines have no fields.
  FromContext(ctx).Info("plain");  // the process logger: no fields
  const Context with = WithRequestId(WithLogger(ctx, Process().With("requestId", "abc")), "abc");
  FromContext(with).Info("derived");
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].starts_with("{\"level\":\"info\",\"time\":")) << all[0];
  EXPECT_TRUE(all[1].starts_with("{\"level\":\"info\",\"requestId\":\"abc\",\"time\":")) << all[1];
  EXPECT_EQ(RequestIdFromContext(with), "abc");
  // Asking twice returns the stored id both times, unlike the fresh ids of the next test.
  EXPECT_EQ(RequestIdFromContext(with), "abc");
}

TEST_F(LoggerTest, RequestIdWithoutOneIsFreshEachCall) {
  const Context ctx;
  const std::string a = RequestIdFromContext(ctx);
  const std::string b = RequestIdFromContext(ctx);
  EXPECT_TRUE(IsUUID(a)) << a;
  EXPECT_TRUE(IsUUID(b)) << b;
  EXPECT_NE(a, b);
}

// The real sink: lines from many threads land on standard error whole, never interleaved.
TEST(LoggerStderrTest, ConcurrentLinesStayWhole) {
  char path[] = "/tmp/velmo-logs-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
  // ResetSink makes WriteStderr the sink even if an earlier test installed another.
  ResetSink();
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  // With the 3,000-byte filler each line is several kilobytes, so any interleaving of two threads'
  // writes would break the JSON that is checked below.
  const std::string filler(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Process().Info("line", {{"t", t}, {"pad", filler}});
    });
  }
  for (auto& th : threads) th.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    // The pad must come back unchanged, which shows that no other line's bytes landed inside it.
    ASSERT_EQ(j["pad"], filler);
    ++count;
  }
  ::unlink(path);
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace velmo::logs
