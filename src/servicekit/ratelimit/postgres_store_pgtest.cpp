// The shared buckets against a real PostgreSQL: they fill and empty as the in-process ones do,
// several servers take from one bucket, scopes stay apart, clean-up forgets only full buckets,
// and a failing store refuses the request instead of skipping the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "servicekit/db/testing/pgfixture.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/ratelimit/postgres_store.hpp"
#include "servicekit/server/router_testing.hpp"

namespace velmo::ratelimit {
namespace {

using namespace std::chrono_literals;

class BucketStoreTest : public db::testing::PgTest {
 protected:
  void SetUp() override {
    if (!SetUpEmptyTables()) return;
  }
  // A second server's view: its own pool on the same schema.
  std::unique_ptr<db::Connection> OtherPool(int max_conns = 2) {
    auto p =
        db::NewPostgresPool(schema().ConnString("pool_max_conns=" + std::to_string(max_conns)));
    EXPECT_TRUE(p.ok());
    return p.ok() ? std::move(*p) : nullptr;
  }
  static std::chrono::nanoseconds Take(BucketStore& store, std::string_view key, TimePoint now) {
    Result<std::chrono::nanoseconds> wait = store.Take(Context(), key, now);
    EXPECT_TRUE(wait.ok()) << wait.status().text();
    return wait.ok() ? *wait : -1ns;
  }

  FakeClock clock_{TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14))};
};

// Two a second, four at once, taken alternately on two servers: the waits are those of one
// bucket in memory.
TEST_F(BucketStoreTest, ServersTakeFromOneBucketAsFromOneInMemory) {
  std::unique_ptr<db::Connection> other = OtherPool();
  ASSERT_NE(other, nullptr);
  std::unique_ptr<BucketStore> servers[] = {NewPostgresBucketStore(pool(), "ip", 2, 4),
                                            NewPostgresBucketStore(*other, "ip", 2, 4)};
  std::unique_ptr<BucketStore> memory = NewMemoryBucketStore(2, 4, 100);
  const std::chrono::milliseconds advances[] = {0ms, 0ms, 0ms, 0ms, 0ms, 250ms, 250ms,
                                                10s, 0ms, 0ms, 0ms, 0ms, 100ms, 400ms};
  FakeClock memory_clock(clock_.Now());
  int i = 0;
  for (std::chrono::milliseconds advance : advances) {
    SCOPED_TRACE(i);
    clock_.Advance(advance);
    memory_clock.Advance(advance);
    EXPECT_EQ(Take(*servers[i % 2], "a", clock_.Now()), Take(*memory, "a", memory_clock.Now()));
    ++i;
  }
  EXPECT_EQ(Take(*servers[0], "b", clock_.Now()), 0ns) << "each key has its own bucket";
  // The same key in another scope is another bucket.
  std::unique_ptr<BucketStore> mail = NewPostgresBucketStore(pool(), "mail", 2, 4);
  EXPECT_EQ(Take(*mail, "a", clock_.Now()), 0ns);
  // A server whose clock is behind the bucket's refills nothing, and takes nothing it lacks.
  EXPECT_EQ(Take(*servers[1], "a", clock_.Now() - 1min), 500ms);
}

// Many requests for one bucket at once on three servers: exactly the burst gets through.
// Repeated to give the race its chances.
TEST_F(BucketStoreTest, ConcurrentTakesOnSeveralServersNeverExceedTheBurst) {
  constexpr int kServers = 3;
  constexpr int kThreads = 12;
  std::vector<std::unique_ptr<db::Connection>> pools;
  std::vector<std::unique_ptr<BucketStore>> stores;
  for (int i = 0; i < kServers; ++i) {
    pools.push_back(OtherPool(kThreads / kServers));
    ASSERT_NE(pools.back(), nullptr);
    stores.push_back(NewPostgresBucketStore(*pools.back(), "ip", 0.001, 10));
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string key = "client" + std::to_string(round);
    std::atomic<int> taken{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        BucketStore& store = *stores[static_cast<size_t>(t % kServers)];
        start.arrive_and_wait();
        for (int i = 0; i < 3; ++i) {
          if (Take(store, key, clock_.Now()) == 0ns) ++taken;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(taken.load(), 10);
  }
}

TEST_F(BucketStoreTest, CleanupForgetsOnlyBucketsFullAgain) {
  // Full again 2 seconds after the last take: a burst of 2 at one a second.
  std::unique_ptr<BucketStore> ip = NewPostgresBucketStore(pool(), "ip", 1, 2);
  std::unique_ptr<BucketStore> mail = NewPostgresBucketStore(pool(), "mail", 1, 2);
  for (BucketStore* s : {ip.get(), mail.get()}) ASSERT_EQ(Take(*s, "old", clock_.Now()), 0ns);
  clock_.Advance(2s);
  ASSERT_EQ(Take(*ip, "new", clock_.Now()), 0ns);
  clock_.Advance(1ms);
  ASSERT_TRUE(ip->Cleanup(Context(), clock_.Now()).ok());
  int64_t rows = 0;
  ASSERT_TRUE(pool().QueryRow(Context(), "SELECT count(*) FROM rate_bucket", {}).Scan(rows).ok());
  EXPECT_EQ(rows, 2) << "the new ip bucket and the mail bucket, whose scope was not cleaned";
  // A bucket that never refills is kept for an hour.
  std::unique_ptr<BucketStore> never = NewPostgresBucketStore(pool(), "never", 0, 1);
  ASSERT_EQ(Take(*never, "k", clock_.Now()), 0ns);
  EXPECT_EQ(Take(*never, "k", clock_.Now()), std::chrono::nanoseconds(1h));
  clock_.Advance(59min);
  ASSERT_TRUE(never->Cleanup(Context(), clock_.Now()).ok());
  EXPECT_EQ(Take(*never, "k", clock_.Now()), std::chrono::nanoseconds(1h));
}

TEST_F(BucketStoreTest, AFailingStoreRefusesTheRequest) {
  std::unique_ptr<db::Connection> closed = OtherPool();
  ASSERT_NE(closed, nullptr);
  std::unique_ptr<BucketStore> store = NewPostgresBucketStore(*closed, "ip", 1, 2);
  closed->Close();
  EXPECT_TRUE(Is(store->Take(Context(), "k", clock_.Now()), db::ErrPoolClosed));
  EXPECT_TRUE(Is(store->Cleanup(Context(), clock_.Now()), db::ErrPoolClosed));
  int calls = 0;
  server::Handle handle = Limit(
      *store, clock_, 0, "sign-in",
      [&calls](server::ResponseWriter&, server::Request&, const server::Params&) { ++calls; });
  logs::LogCapture logs;
  server::Request r = server::testing::MakeRequest("POST", "/api/v1/login");
  r.remote_addr = "198.51.100.1:1000";
  server::testing::Recorder w;
  handle(w, r, {});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  EXPECT_EQ(calls, 0);
  EXPECT_NE(logs.All().find("Failed to check the rate limit"), std::string::npos) << logs.All();
}

}  // namespace
}  // namespace velmo::ratelimit
