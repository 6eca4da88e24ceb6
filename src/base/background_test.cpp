#include "base/background.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace velmo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits (generously: the machine may be loaded) until `done` holds.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

TEST(BackgroundJob, StopCancelsAndJoinsEveryThread) {
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  auto job = std::make_unique<BackgroundJob>(Context(), 3, [&](const Context& ctx) {
    ++running;
    while (!ctx.Cancelled()) std::this_thread::sleep_for(milliseconds(1));
    ++finished;
  });
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  job->Stop();
  EXPECT_EQ(finished, 3);
  job->Stop();  // a second stop does nothing
  job.reset();
}

TEST(BackgroundJob, CancellingTheParentStopsTheJob) {
  auto parent = std::make_shared<CancelSource>();
  std::atomic<bool> done{false};
  BackgroundJob job(Context().WithCancel(parent), 1, [&](const Context& ctx) {
    while (!ctx.Cancelled()) std::this_thread::sleep_for(milliseconds(1));
    done = true;
  });
  parent->Cancel();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(BackgroundJob, PeriodicPassesStopWithTheJob) {
  std::atomic<int> passes{0};
  auto job = StartPeriodic(Context(), milliseconds(1), [&](const Context&) { ++passes; });
  ASSERT_TRUE(eventually([&] { return passes >= 3; }));
  job->Stop();
  const int after = passes;
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(passes, after);
}

// A queue in memory whose items of the key "hang" block until released, and whose other items
// finish at once. It records the most items of one key and in all that ran at the same time.
class queueFixture {
 public:
  void Add(const std::string& key, int n) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < n; ++i) items_.push_back(key);
  }

  std::optional<QueueItem> Claim(const std::vector<std::string>& full) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (std::find(full.begin(), full.end(), *it) != full.end()) continue;
      std::string key = *it;
      items_.erase(it);
      return QueueItem{key, [this, key](const Context& ctx) { run(ctx, key); }};
    }
    return std::nullopt;
  }

  void Release() { released_ = true; }
  int Done(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return done_[key];
  }
  int MostOf(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return most_[key];
  }
  int MostInAll() {
    std::lock_guard<std::mutex> lock(mu_);
    return most_all_;
  }

 private:
  void run(const Context& ctx, const std::string& key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      most_[key] = std::max(most_[key], ++now_[key]);
      most_all_ = std::max(most_all_, ++now_all_);
    }
    if (key == "hang") {
      while (!released_ && !ctx.Cancelled()) std::this_thread::sleep_for(milliseconds(1));
    } else {
      std::this_thread::sleep_for(milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(mu_);
    --now_[key];
    --now_all_;
    ++done_[key];
  }

  std::mutex mu_;
  std::deque<std::string> items_;    // guarded by mu_
  std::map<std::string, int> now_;   // guarded by mu_
  std::map<std::string, int> most_;  // guarded by mu_
  std::map<std::string, int> done_;  // guarded by mu_
  int now_all_ = 0;                  // guarded by mu_
  int most_all_ = 0;                 // guarded by mu_
  std::atomic<bool> released_{false};
};

TEST(QueueWorker, AHangingKeyHoldsOnlyItsOwnSlots) {
  queueFixture q;
  q.Add("hang", 6);
  q.Add("a", 20);
  q.Add("b", 20);
  // A poll far longer than the test: every item after the first round must come from a worker
  // that was woken, not from its timer.
  auto job = StartQueueWorker(
      Context(), {.concurrency = 4, .per_key = 2, .poll = seconds(600)},
      [&](const Context&, const std::vector<std::string>& full) { return q.Claim(full); });
  EXPECT_TRUE(eventually([&] { return q.Done("a") == 20 && q.Done("b") == 20; }));
  EXPECT_EQ(q.Done("hang"), 0);
  EXPECT_EQ(q.MostOf("hang"), 2);
  EXPECT_LE(q.MostOf("a"), 2);
  EXPECT_LE(q.MostInAll(), 4);

  q.Release();
  EXPECT_TRUE(eventually([&] { return q.Done("hang") == 6; }));
  job->Stop();
}

TEST(QueueWorker, StopEndsWorkInProgressThroughItsContext) {
  queueFixture q;
  q.Add("hang", 3);
  auto job = StartQueueWorker(
      Context(), {.concurrency = 2, .per_key = 0, .poll = seconds(600)},
      [&](const Context&, const std::vector<std::string>& full) { return q.Claim(full); });
  ASSERT_TRUE(eventually([&] { return q.MostOf("hang") == 2; }));
  job->Stop();
  EXPECT_EQ(q.Done("hang"), 2);
}

}  // namespace
}  // namespace velmo
