/*
 * Points standard error at a temporary file and checks the batching sink end to end. Lines from
 * several threads must all arrive as whole JSON objects, each thread's in its own order. A lone
 * line must appear without any flush, and FlushSink must write at once.
 */
#include "servicekit/logs/batched_stderr.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "servicekit/logs/logger.hpp"

namespace velmo::logs {
namespace {

// Standard error pointed at a file for the test's lifetime.
class StderrToFile {
 public:
  StderrToFile() {
    char name[] = "/tmp/batched_stderr_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    saved_ = dup(STDERR_FILENO);
    // Descriptor 2 now refers to the file and keeps it open, so the original descriptor can be
    // closed. saved_ lets the destructor put the old standard error back.
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::remove(path_.c_str());
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(BatchedStderrTest, EveryLineArrivesWholeAndInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  StderrToFile out;
  {
    // The sink is destroyed before the file is read, so its destructor has written the last batch.
    BatchedStderr batched;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // Some lines are long enough to pass the pending limit within one gathering pause,
          // so the loggers' own writes are exercised too.
          const std::string pad(i % 500 == 0 ? 300'000 : 10, 'x');
          Process().Info("line", {{"t", t}, {"i", i}, {"pad", pad}});
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(out.Text());
  std::map<int, int> next;
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    const int t = j["t"].get<int>();
    // next[t] starts at 0 through the map's default, so each thread's lines must run 0, 1, 2 and
    // so on without gaps.
    EXPECT_EQ(j["i"].get<int>(), next[t]) << "thread " << t << " out of order";
    next[t] = j["i"].get<int>() + 1;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(BatchedStderrTest, ALoneLineIsWrittenSoonAndAFlushWritesAtOnce) {
  StderrToFile out;
  BatchedStderr batched;
  Process().Info("alone");
  std::string text;
  // Polls for up to 500 × 10 ms, about five seconds, far beyond the one-millisecond gathering
  // pause, so a slow machine does not fail.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = out.Text();
  }
  EXPECT_NE(text.find("\"message\":\"alone\""), std::string::npos) << text;
  // A process about to _Exit flushes: nothing may still be waiting afterwards.
  Process().Info("flushed");
  FlushSink();
  EXPECT_NE(out.Text().find("\"message\":\"flushed\""), std::string::npos);
}

}  // namespace
}  // namespace velmo::logs
