// The shared lockout table against a real PostgreSQL: it decides as the in-process table does,
// voids the reservations of a server that died mid-check, and holds the limit when the checks of
// one key arrive at several servers at once.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "base/digest_key.hpp"
#include "credentials/postgres_attempt_store.hpp"
#include "servicekit/db/testing/pgfixture.hpp"

namespace velmo::credentials {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
constexpr auto kDuration = 10min;

// One step of a script run against a store: reserve, finish, clean up or move the clock, with
// what the store must answer.
struct step {
  enum kind { kReserve, kFail, kSucceed, kCleanup, kAdvance } op;
  AttemptVerdict verdict = AttemptVerdict::kReserved;  // kReserve
  bool locks = false;                                  // kFail, kSucceed: Finish's answer
  std::chrono::seconds by{0};                          // kAdvance
};
step Reserve(AttemptVerdict v = AttemptVerdict::kReserved) { return {step::kReserve, v}; }
step Fail(bool locks = false) { return {step::kFail, {}, locks}; }
step Succeed() { return {step::kSucceed}; }
step Cleanup() { return {step::kCleanup}; }
step Advance(std::chrono::seconds by) { return {step::kAdvance, {}, false, by}; }

struct script {
  const char* name;
  int64_t limit;
  std::vector<step> steps;
  bool shared_only = false;  // a rule of the shared table alone
};

class AttemptStoreTest : public db::testing::PgTest {
 protected:
  void SetUp() override {
    if (!SetUpEmptyTables()) return;
  }

  static LockoutKey Key(std::string_view text) { return MakeDigestKey(text); }

  // Runs `s` on `store` for one key, checking every answer.
  static void Run(AttemptStore& store, const script& s, FakeClock& clock) {
    const LockoutKey key = Key(s.name);
    const Context ctx;
    for (size_t i = 0; i < s.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const step& st = s.steps[i];
      switch (st.op) {
        case step::kReserve: {
          Result<AttemptVerdict> v = store.Reserve(ctx, key, clock.Now());
          ASSERT_TRUE(v.ok()) << v.status().text();
          EXPECT_EQ(*v, st.verdict);
          break;
        }
        case step::kFail:
        case step::kSucceed: {
          Result<bool> locked = store.Finish(ctx, key, st.op == step::kFail, clock.Now());
          ASSERT_TRUE(locked.ok()) << locked.status().text();
          EXPECT_EQ(*locked, st.locks);
          break;
        }
        case step::kCleanup:
          ASSERT_TRUE(store.Cleanup(ctx, clock.Now()).ok());
          break;
        case step::kAdvance:
          clock.Advance(st.by);
          break;
      }
    }
  }
};

const AttemptVerdict kLocked = AttemptVerdict::kLocked;
const AttemptVerdict kBusy = AttemptVerdict::kBusy;

TEST_F(AttemptStoreTest, DecidesAsTheInProcessTable) {
  const std::vector<script> scripts = {
      {"locks at the limit and refuses while locked",
       3,
       {Reserve(), Fail(), Reserve(), Fail(), Reserve(), Fail(true), Reserve(kLocked),
        Advance(599s), Reserve(kLocked)}},
      {"a success counts nothing",
       2,
       {Reserve(), Succeed(), Reserve(), Fail(), Reserve(), Succeed(), Reserve(), Fail(true)}},
      {"checks in progress cover the failures left",
       2,
       {Reserve(), Reserve(), Reserve(kBusy), Fail(), Reserve(kBusy), Succeed(), Reserve(),
        Fail(true)}},
      {"after a lock one check at a time, and one failure locks again",
       2,
       {Reserve(), Fail(), Reserve(), Fail(true), Advance(601s), Reserve(), Reserve(kBusy),
        Fail(true), Reserve(kLocked)}},
      {"clean-up forgets a quiet key only",
       2,
       {Reserve(), Fail(), Advance(600s), Cleanup(), Reserve(), Fail(true), Advance(601s),
        Cleanup(), Reserve(), Fail(), Reserve()}},
      {"a check left unfinished by a dead server stops counting",
       1,
       {Reserve(), Reserve(kBusy), Advance(301s), Reserve(), Fail(true)},
       true},
  };
  for (const script& s : scripts) {
    SCOPED_TRACE(s.name);
    FakeClock clock(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)));
    std::unique_ptr<AttemptStore> shared = NewPostgresAttemptStore(pool(), s.limit, kDuration);
    {
      SCOPED_TRACE("shared");
      Run(*shared, s, clock);
    }
    if (s.shared_only) continue;
    FakeClock memory_clock(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)));
    std::unique_ptr<AttemptStore> memory = NewMemoryAttemptStore(s.limit, kDuration, 100);
    SCOPED_TRACE("memory");
    Run(*memory, s, memory_clock);
  }
}

// Wrong passwords for one key sent to three servers at once, each with its own pool: exactly the
// limit of them are checked, whatever the interleaving. Repeated to give the race its chances.
TEST_F(AttemptStoreTest, TheLimitHoldsAcrossServers) {
  constexpr int64_t kLimit = 5;
  constexpr int kServers = 3;
  constexpr int kThreadsPerServer = 4;
  constexpr int kTriesPerThread = 4;
  std::vector<std::unique_ptr<db::Connection>> pools;
  std::vector<std::unique_ptr<AttemptStore>> stores;
  std::vector<std::unique_ptr<Lockout>> lockouts;
  for (int i = 0; i < kServers; ++i) {
    auto p = db::NewPostgresPool(
        schema().ConnString("pool_max_conns=" + std::to_string(kThreadsPerServer)));
    ASSERT_TRUE(p.ok());
    pools.push_back(std::move(*p));
    stores.push_back(NewPostgresAttemptStore(*pools.back(), kLimit, kDuration));
    lockouts.push_back(std::make_unique<Lockout>(*stores.back(), SystemClock(), 0ns));
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string email = "user" + std::to_string(round) + "@example.com";
    std::atomic<int> checked{0};
    std::latch start(kServers * kThreadsPerServer);
    std::vector<std::thread> threads;
    for (int t = 0; t < kServers * kThreadsPerServer; ++t) {
      threads.emplace_back([&, t] {
        Lockout& lockout = *lockouts[static_cast<size_t>(t % kServers)];
        start.arrive_and_wait();
        for (int i = 0; i < kTriesPerThread; ++i) {
          Result<Lockout::Attempt> a = lockout.Begin(Context(), "203.0.113.7", kRealm, email);
          if (a.ok()) ++checked;  // the attempt counts as a failure when it goes
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(checked.load(), kLimit);
    for (auto& lockout : lockouts) {
      EXPECT_TRUE(Is(lockout->Begin(Context(), "203.0.113.7", kRealm, email), ErrLockedOut));
    }
  }
}

TEST_F(AttemptStoreTest, DatabaseErrorsAreReturned) {
  auto p = db::NewPostgresPool(schema().ConnString());
  ASSERT_TRUE(p.ok());
  std::unique_ptr<AttemptStore> store = NewPostgresAttemptStore(**p, 1, kDuration);
  Lockout lockout(*store, SystemClock(), 0ns);
  (*p)->Close();
  const Context ctx;
  EXPECT_TRUE(Is(store->Reserve(ctx, Key("k"), SystemClock().Now()), db::ErrPoolClosed));
  EXPECT_TRUE(Is(store->Finish(ctx, Key("k"), true, SystemClock().Now()), db::ErrPoolClosed));
  EXPECT_TRUE(Is(store->Cleanup(ctx, SystemClock().Now()), db::ErrPoolClosed));
  EXPECT_TRUE(Is(lockout.Begin(ctx, "203.0.113.7", kRealm, "a@example.com"), db::ErrPoolClosed));
}

}  // namespace
}  // namespace velmo::credentials
