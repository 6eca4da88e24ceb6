/*
 * Exercises the failed-password lockout through the credential service from NewService, and
 * directly through Lockout over the memory AttemptStore. The LockoutTest fixture owns a fake
 * clock, a fake check that accepts only "right" and counts its calls, and a log capture. Its
 * nested service builds a store, a Lockout and the service in that order. Try, Fail and Locked
 * drive sign-ins; Locked treats a right password refused without a call to the check as proof of a
 * lock. Time moves only when a test advances the fake clock, so lock and clean-up boundaries can
 * be checked to the nanosecond.
 */
#include "credentials/lockout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "credentials/service.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::credentials {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kIdentity = "99999999-9999-4999-8999-999999999999";
constexpr std::string_view kAddress = "203.0.113.7";
constexpr std::string_view kEmail = "ada@example.com";
// The tests expect callers to see ErrUnauthorized for this error, while the failure log line
// carries this text as its error.
inline constexpr Error ErrWrongPassword{"invalid credentials"};

// Accepts the password "right" for any email; counts its calls.
class fakeCredentials final : public Credentials {
 public:
  Result<std::string> Authenticate(const Context&, std::string_view, std::string_view,
                                   std::string_view password) override {
    // Atomic because concurrent tests call Authenticate from several threads; Locked compares it
    // before and after to tell whether an attempt reached the check.
    ++calls;
    if (password == "right") return std::string(kIdentity);
    return ErrWrongPassword;
  }
  // While set, the service is expected to answer ErrOverloaded before the lockout is asked, as the
  // hashing-queue test checks.
  bool Overloaded() const override { return overloaded; }
  std::atomic<int> calls{0};
  std::atomic<bool> overloaded{false};
};

// The memory table, counting what is asked of it.
class countingAttemptStore final : public AttemptStore {
 public:
  // A ten-minute lockout and room for 100 keys, with `limit` failures allowed.
  explicit countingAttemptStore(int64_t limit) : inner_(NewMemoryAttemptStore(limit, 10min, 100)) {}
  Result<AttemptVerdict> Reserve(const Context& ctx, const LockoutKey& key,
                                 TimePoint now) override {
    // A plain int is enough here: the test that reads it calls the service from one thread only.
    ++calls;
    return inner_->Reserve(ctx, key, now);
  }
  Result<bool> Finish(const Context& ctx, const LockoutKey& key, bool failed,
                      TimePoint now) override {
    ++calls;
    return inner_->Finish(ctx, key, failed, now);
  }
  Status Cleanup(const Context& ctx, TimePoint now) override { return inner_->Cleanup(ctx, now); }
  int calls = 0;

 private:
  std::unique_ptr<AttemptStore> inner_;
};

using logCapture = logs::LogCapture;

class LockoutTest : public ::testing::Test {
 protected:
  // Five failures lock a key; the ten-minute length comes from the nested service's store.
  static constexpr int64_t kLimit = 5;

  // A fixed start; no real time passes unless a test advances the clock.
  LockoutTest() : clock_(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14))) {}

  // The credential service over a lockout with the given limit, the default duration, room for
  // `capacity` keys and no background clean-up.
  class service {
   public:
    // Members are built in declaration order, so the store exists before the lockout that reads it
    // and the lockout before the service that uses it. Destruction runs in reverse, so the
    // lockout's cleaner thread stops before its store goes. The 0ns default starts no background
    // thread.
    service(Credentials& creds, int64_t limit, const Clock& clock, size_t capacity,
            std::chrono::nanoseconds cleanup_interval = 0ns)
        : store_(NewMemoryAttemptStore(limit, 10min, capacity)),
          lockout_(*store_, clock, cleanup_interval),
          clock_(clock),
          service_(NewService(creds, lockout_)) {}
    Result<std::string> AuthorizeCredentials(const Context& ctx, std::string_view realm_id,
                                             std::string_view email, std::string_view password,
                                             std::string_view client_address) {
      return service_->AuthorizeCredentials(ctx, realm_id, email, password, client_address);
    }
    // One synchronous clean-up pass at the fake clock's current time, the same call the background
    // thread would make.
    void cleanup() { ASSERT_TRUE(store_->Cleanup(Context(), clock_.Now()).ok()); }
    Lockout& lockout() { return lockout_; }

   private:
    std::unique_ptr<AttemptStore> store_;
    Lockout lockout_;
    const Clock& clock_;
    std::unique_ptr<Service> service_;
  };

  // A capacity of 1000 is never reached except in the tests that ask for a small table.
  std::unique_ptr<service> Make(int64_t limit = kLimit, size_t capacity = 1000) {
    return std::make_unique<service>(creds_, limit, clock_, capacity);
  }

  Result<std::string> Try(service& s, std::string_view password,
                          std::string_view address = kAddress, std::string_view realm = kRealm,
                          std::string_view email = kEmail) {
    return s.AuthorizeCredentials(Context(), realm, email, password, address);
  }
  void Fail(service& s, int times) {
    // A wrong password and a locked key both surface as ErrUnauthorized, so Fail alone does not
    // show whether the check ran. A failing ASSERT returns only from this helper.
    for (int i = 0; i < times; ++i) ASSERT_TRUE(Is(Try(s, "wrong"), ErrUnauthorized));
  }
  // Whether the key is locked: a right password is refused without a call to the check.
  bool Locked(service& s, std::string_view address = kAddress, std::string_view realm = kRealm,
              std::string_view email = kEmail) {
    // On an open key this attempt succeeds, which records the attempt but never adds to the count.
    int before = creds_.calls;
    auto r = Try(s, "right", address, realm, email);
    bool refused = Is(r, ErrUnauthorized) && creds_.calls == before;
    EXPECT_TRUE(r.ok() || refused) << "a right password either passes or is refused unchecked";
    return refused;
  }

  FakeClock clock_;
  fakeCredentials creds_;
  logCapture logs_;
};

TEST_F(LockoutTest, SuccessDoesNotResetTheCount) {
  auto s = Make();
  Fail(*s, 4);
  // Four failures under a limit of five leave the key open. The success keeps the count at four,
  // so the next failure makes five and locks.
  auto id = Try(*s, "right");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, kIdentity);
  Fail(*s, 1);
  EXPECT_TRUE(Locked(*s));
}

TEST_F(LockoutTest, LockedKeyIsRefusedWithoutCheckingOrCounting) {
  auto s = Make();
  Fail(*s, 5);
  int calls = creds_.calls;
  // Created after the five failures, so it captures only the refusal's line.
  logCapture logs;
  EXPECT_TRUE(Is(Try(*s, "right"), ErrUnauthorized));
  EXPECT_EQ(creds_.calls, calls);
  ASSERT_EQ(logs.Messages(), std::vector<std::string>{"Locked out due to many password failures"});
  auto line = nlohmann::json::parse(logs.Lines()[0]);
  EXPECT_EQ(line["realm_id"], kRealm);

  // Refused attempts do not extend the lock: it ends ten minutes after the fifth failure.
  clock_.Advance(10min - 1ns);
  EXPECT_TRUE(Locked(*s));
  clock_.Advance(1ns);
  // A key is locked only while now < locked_until, so at exactly ten minutes it opens.
  EXPECT_FALSE(Locked(*s)) << "the lock ends at lockedUntil, not after it";
}

TEST_F(LockoutTest, FullHashingQueueIsRefusedBeforeTheTableIsAsked) {
  // Limit one, wrapped so every Reserve and Finish is counted.
  countingAttemptStore store(1);
  Lockout lockout(store, clock_, 0ns);
  std::unique_ptr<Service> s = NewService(creds_, lockout);
  ASSERT_FALSE(s->Overloaded());
  creds_.overloaded = true;
  EXPECT_TRUE(s->Overloaded());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(
        Is(s->AuthorizeCredentials(Context(), kRealm, kEmail, "right", kAddress), ErrOverloaded));
  }
  EXPECT_EQ(store.calls, 0) << "no statement of a shared table under overload";
  EXPECT_EQ(creds_.calls, 0);
  creds_.overloaded = false;
  EXPECT_TRUE(s->AuthorizeCredentials(Context(), kRealm, kEmail, "right", kAddress).ok());
  // One sign-in costs exactly one Reserve and one Finish.
  EXPECT_EQ(store.calls, 2);
}

TEST_F(LockoutTest, ExpiredLockRelocksOnTheNextFailure) {
  auto s = Make();
  Fail(*s, 5);
  // now equals locked_until, so the lock has lapsed. failures stays at 5, so Reserve admits one
  // check at a time: max(5 - 5, 1) = 1.
  clock_.Advance(10min);
  int calls = creds_.calls;
  EXPECT_TRUE(Is(Try(*s, "wrong"), ErrUnauthorized));
  EXPECT_EQ(creds_.calls, calls + 1) << "the attempt reached the password check";
  // The sixth failure is past the limit, so Finish sets a new lock ending ten minutes from now.
  EXPECT_TRUE(Locked(*s));
  clock_.Advance(10min - 1ns);
  EXPECT_TRUE(Locked(*s)) << "a full new period";
}

TEST_F(LockoutTest, EachAddressRealmAndEmailCountsSeparately) {
  auto s = Make();
  Fail(*s, 5);
  ASSERT_TRUE(Locked(*s));
  struct Case {
    const char* name;
    std::string address, realm, email;
  };
  // Keys are digests of the exact bytes, so a changed case or a leading blank makes a new key.
  const Case cases[] = {
      {"other address", "203.0.113.8", std::string(kRealm), std::string(kEmail)},
      {"other realm", std::string(kAddress), "22222222-2222-4222-8222-222222222222",
       std::string(kEmail)},
      {"email in other case", std::string(kAddress), std::string(kRealm), "Ada@example.com"},
      {"email with a blank", std::string(kAddress), std::string(kRealm), " ada@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Locked(*s, c.address, c.realm, c.email));
  }
}

TEST_F(LockoutTest, LimitOfOneLocksOnTheFirstFailure) {
  // The first failed Finish reaches a limit of one at once.
  auto s = Make(1);
  Fail(*s, 1);
  EXPECT_TRUE(Locked(*s));
}

TEST_F(LockoutTest, CleanupForgetsKeysQuietForLongerThanTheLockout) {
  // Limit two: a second failure locks.
  auto s = Make(2);
  Fail(*s, 1);
  // Quiet for exactly the lockout duration: kept, so the next failure is the second.
  clock_.Advance(10min);
  s->cleanup();
  Fail(*s, 1);
  EXPECT_TRUE(Locked(*s));

  // Refused attempts keep the entry alive too.
  clock_.Advance(10min);
  // This success moves last_seen to now without changing the count of two.
  EXPECT_FALSE(Locked(*s));  // the lock has run out; this success notes the attempt
  clock_.Advance(10min);
  s->cleanup();
  Fail(*s, 1);
  EXPECT_TRUE(Locked(*s)) << "count still at two, so one failure relocks";

  // Quiet for one nanosecond longer than the lockout, so the pass drops the entry and the next
  // failure counts from one.
  clock_.Advance(10min + 1ns);
  s->cleanup();
  Fail(*s, 1);
  EXPECT_FALSE(Locked(*s)) << "a fresh count of one";
}

TEST_F(LockoutTest, LogLinesNeverCarryTheAddressEmailOrPassword) {
  // With limit one, a single failure produces the failure line and then the lock's refusal line.
  auto s = Make(1);
  logCapture logs;
  Fail(*s, 1);
  EXPECT_TRUE(Locked(*s));
  ASSERT_EQ(logs.Messages(),
            (std::vector<std::string>{"Credential check failed",
                                      "Locked out due to many password failures"}));
  auto failed = nlohmann::json::parse(logs.Lines()[0]);
  EXPECT_EQ(failed["error"], "invalid credentials");
  EXPECT_EQ(failed["realm_id"], kRealm);
  // Each captured line is searched for the raw address, email and both passwords.
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(kAddress), std::string::npos) << line;
    EXPECT_EQ(line.find(kEmail), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    EXPECT_EQ(line.find("right"), std::string::npos) << line;
  }
}

TEST_F(LockoutTest, ConcurrentFailuresAreEachCountedExactly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  constexpr int64_t kFailures = kThreads * kPerThread;
  // With the limit at the number of failures, every attempt is allowed (the last one sees one
  // less) and the key ends locked only if no failure was lost; one more and it must stay open,
  // so none was counted twice.
  struct Case {
    int64_t limit;
    bool locked;
  };
  // Limit 200 versus 201: the same 200 failures lock the first table and leave the second open.
  for (const Case c : {Case{kFailures, true}, Case{kFailures + 1, false}}) {
    SCOPED_TRACE(c.limit);
    auto s = Make(c.limit);
    // Holds every thread until all have arrived, so reservations overlap as much as possible.
    std::latch start(kThreads);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          auto r = s->AuthorizeCredentials(Context(), kRealm, kEmail, "wrong", kAddress);
          if (Is(r, ErrUnauthorized)) ++refused;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Every attempt is either checked and wrong or refused by the lockout; both end as
    // ErrUnauthorized.
    EXPECT_EQ(refused.load(), kFailures);
    EXPECT_EQ(Locked(*s), c.locked);
  }
}

// Checks block until released, so attempts that start together are all in progress at once.
class blockingCredentials final : public Credentials {
 public:
  Result<std::string> Authenticate(const Context&, std::string_view, std::string_view,
                                   std::string_view) override {
    ++calls;
    std::unique_lock lock(mu_);
    // Bounded at 60 seconds so a broken test cannot hang forever; every call ends with a wrong
    // password.
    cv_.wait_for(lock, 60s, [this] { return released_; });
    return ErrWrongPassword;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(LockoutTest, ParallelAttemptsBeyondTheLimitNeverReachTheCheck) {
  // Fifteen attempts against a limit of five: Reserve admits while in_progress < 5 - 0, so five
  // enter and block, and the other ten get kBusy.
  constexpr int kAttempts = 15;
  blockingCredentials creds;
  LockoutTest::service s(creds, kLimit, clock_, 1000);
  std::atomic<int> refused_early{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAttempts; ++i) {
    threads.emplace_back([&] {
      auto r = s.AuthorizeCredentials(Context(), kRealm, kEmail, "wrong", kAddress);
      EXPECT_TRUE(Is(r, ErrUnauthorized));
      // A thread returning while fewer than fifteen checks have begun was refused without entering
      // the check.
      if (creds.calls < kAttempts) ++refused_early;
    });
  }
  // Wait until every attempt is either refused or inside the check (a fault lets all 15 in).
  for (int i = 0; i < 6000 && refused_early + creds.calls < kAttempts; ++i) {
    // Polls for up to 60 seconds in all: 6000 rounds of 10 ms.
    std::this_thread::sleep_for(10ms);
  }
  creds.Release();
  for (auto& t : threads) t.join();
  // Only the five admitted attempts ran; released, each finished as a failure, reaching the limit.
  EXPECT_EQ(creds.calls.load(), kLimit);
  int before = creds.calls;
  EXPECT_TRUE(
      Is(s.AuthorizeCredentials(Context(), kRealm, kEmail, "right", kAddress), ErrUnauthorized));
  EXPECT_EQ(creds.calls, before) << "the five failures locked the key";
}

TEST_F(LockoutTest, MalformedRealmOrOverlongEmailIsRefusedUntracked) {
  auto s = Make();
  struct Case {
    const char* name;
    std::string realm, email;
  };
  // 243 bytes plus the 12 of "@example.com" make 255, one past kLockoutMaxEmailBytes.
  const Case cases[] = {
      {"realm not a UUID", "realm-1", std::string(kEmail)},
      {"realm with a suffix", std::string(kRealm) + "x", std::string(kEmail)},
      {"email of 255 bytes", std::string(kRealm), std::string(243, 'a') + "@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = creds_.calls;
    EXPECT_TRUE(Is(Try(*s, "right", kAddress, c.realm, c.email), ErrUnauthorized));
    EXPECT_EQ(creds_.calls, before);
  }
  // 254 bytes is still an address.
  const std::string longest = std::string(242, 'a') + "@example.com";
  // 242 + 12 = 254 bytes, exactly the limit.
  ASSERT_EQ(longest.size(), kLockoutMaxEmailBytes);
  EXPECT_TRUE(Try(*s, "right", kAddress, kRealm, longest).ok());
}

TEST_F(LockoutTest, FullTableEvictsTheLeastRecentlyUsedOpenKeyFirst) {
  // Limit two, room for three keys.
  auto s = Make(2, 3);
  Fail(*s, 2);  // kEmail: locked
  ASSERT_TRUE(Locked(*s));
  // b and c each fail once and stay open, filling the table with the locked key, b and c.
  ASSERT_TRUE(Is(Try(*s, "wrong", kAddress, kRealm, "b@example.com"), ErrUnauthorized));
  ASSERT_TRUE(Is(Try(*s, "wrong", kAddress, kRealm, "c@example.com"), ErrUnauthorized));
  // A fourth key makes room by dropping b, the oldest open key, not the locked one.
  ASSERT_TRUE(Is(Try(*s, "wrong", kAddress, kRealm, "d@example.com"), ErrUnauthorized));
  EXPECT_TRUE(Locked(*s)) << "the locked key outlives older-looking open keys";
  // b comes back as a new entry. The full table evicts c, now the oldest open key, and b's single
  // failure leaves it open.
  ASSERT_TRUE(Is(Try(*s, "wrong", kAddress, kRealm, "b@example.com"), ErrUnauthorized));
  EXPECT_FALSE(Locked(*s, kAddress, kRealm, "b@example.com")) << "b's count started afresh";
  EXPECT_TRUE(Locked(*s)) << "still held";
}

TEST_F(LockoutTest, FullTableOfLockedKeysDropsTheOneLockedLongestAgo) {
  // Limit one, room for two: a and b lock, so c finds no open key and evicts a, the front of the
  // locked list.
  auto s = Make(1, 2);
  for (std::string_view email : {"a@example.com", "b@example.com", "c@example.com"}) {
    ASSERT_TRUE(Is(Try(*s, "wrong", kAddress, kRealm, email), ErrUnauthorized));
  }
  EXPECT_TRUE(Locked(*s, kAddress, kRealm, "c@example.com"));
  // a returns with a fresh count, evicting b, so its right password passes.
  EXPECT_FALSE(Locked(*s, kAddress, kRealm, "a@example.com"));
}

TEST_F(LockoutTest, AnAttemptNotFinishedCountsAsAFailure) {
  // Limit two: two unfinished attempts lock the key.
  std::unique_ptr<AttemptStore> store = NewMemoryAttemptStore(2, 10min, 10);
  Lockout lockout(*store, clock_, 0ns);
  for (int i = 0; i < 2; ++i) {
    Result<Lockout::Attempt> attempt = lockout.Begin(Context(), kAddress, kRealm, kEmail);
    ASSERT_TRUE(attempt.ok());
    // The move leaves *attempt with a null owner, so only `moved`'s destructor finishes the check,
    // as a failure.
    Lockout::Attempt moved = std::move(*attempt);  // moved-from attempts count nothing
  }
  // Lockout itself reports ErrLockedOut; only the service turns it into ErrUnauthorized.
  EXPECT_TRUE(Is(lockout.Begin(Context(), kAddress, kRealm, kEmail), ErrLockedOut));
  // Neither a success nor an unchecked attempt counts.
  std::unique_ptr<AttemptStore> other = NewMemoryAttemptStore(1, 10min, 10);
  // Limit one: any counted attempt would lock the key.
  Lockout open(*other, clock_, 0ns);
  for (int i = 0; i < 3; ++i) {
    Result<Lockout::Attempt> a = open.Begin(Context(), kAddress, kRealm, kEmail);
    ASSERT_TRUE(a.ok());
    if (i % 2 == 0) {
      a->Succeeded();
    } else {
      a->NotChecked();
    }
  }
  EXPECT_TRUE(open.Begin(Context(), kAddress, kRealm, kEmail).ok());
}

TEST_F(LockoutTest, BackgroundCleanupStopsWithTheService) {
  // A long interval: destruction must not wait for it.
  auto s = std::make_unique<service>(creds_, kLimit, clock_, 1000, 5min);
  Fail(*s, 1);
  auto started = std::chrono::steady_clock::now();
  // Destroys the lockout, whose destructor requests a stop; the stop token wakes the cleaner's
  // wait at once.
  s.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);
}

TEST_F(LockoutTest, BackgroundCleanupRuns) {
  // A real 1 ms interval; limit two.
  auto s = std::make_unique<service>(creds_, 2, clock_, 1000, 1ms);
  Fail(*s, 1);
  // The entry is now quiet longer than the lockout, so any pass removes it.
  clock_.Advance(10min + 1ns);
  // The next failure must start a fresh count once a pass has run; wait for one.
  for (int i = 0; i < 5000; ++i) {
    std::this_thread::sleep_for(1ms);
    Fail(*s, 1);
    // Open means the failure just made was counted from one, so a pass removed the entry.
    // Otherwise the count reached two and locked, and the loop ages the entry again.
    if (!Locked(*s)) return;
    clock_.Advance(10min + 1ns);  // let the lock lapse and the entry age again
  }
  FAIL() << "the clean-up never ran";
}

}  // namespace
}  // namespace velmo::credentials
