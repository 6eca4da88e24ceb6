/*
 * Tests the in-memory and local-first bucket stores and the HTTP wrappers on a fake clock that
 * moves only when a test advances it, so every wait is exact. sharedBuckets plays the shared
 * store: a memory store behind a call counter and a failure switch, and TakeElsewhere spends its
 * tokens without being counted. The local-first tests read that count to tell which takes were
 * answered locally. The Limit and LimitGate tests check status, Retry-After, body and the
 * rate-limited counter against a value read beforehand, because that counter is shared by group
 * name.
 */
#include "servicekit/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include "servicekit/metrics/security.hpp"
#include "servicekit/server/router_testing.hpp"

namespace velmo::ratelimit {
namespace {

using namespace std::chrono_literals;
using server::testing::Recorder;

class RateLimitTest : public ::testing::Test {
 protected:
  // Starts at a fixed instant that only Advance moves.
  RateLimitTest() : clock_(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14))) {}
  FakeClock clock_;
};

TEST_F(RateLimitTest, BucketsRefillAtTheRateUpToTheBurst) {
  // Two a second, four at once.
  auto store = NewMemoryBucketStore(2, 4, 100);
  struct Step {
    std::chrono::milliseconds advance;
    std::chrono::nanoseconds want;  // zero: taken
  };
  // At 2 a second and burst 4, four takes empty the bucket and the fifth lacks a whole token,
  // waiting 1/2 = 500ms. After 250ms it holds 0.5 and waits 250ms; 250ms more make one token. 10s
  // would add 20 but the bucket caps at 4, so four more pass and the next waits 500ms.
  const Step steps[] = {
      {0ms, 0ns},     {0ms, 0ns}, {0ms, 0ns}, {0ms, 0ns},  // the burst
      {0ms, 500ms},                                        // empty: half a second to the next
      {250ms, 250ms},                                      // half a token now
      {250ms, 0ns},                                        // one token, taken
      {10s, 0ns},     {0ms, 0ns}, {0ms, 0ns}, {0ms, 0ns},  // refilled to the burst, not beyond
      {0ms, 500ms},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock_.Advance(s.advance);
    EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), s.want);
  }
  // Key b is untouched by a's takes, so it starts full.
  EXPECT_EQ(*store->Take(Context(), "b", clock_.Now()), 0ns) << "each key has its own bucket";
}

TEST_F(RateLimitTest, FullStoreForgetsTheLeastRecentlyUsedKey) {
  // At 0.001 a second an empty bucket waits 1000s, so no refill shows during the test; a capacity
  // of 2 forces an eviction on the third key.
  auto store = NewMemoryBucketStore(0.001, 1, 2);
  EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns);
  EXPECT_EQ(*store->Take(Context(), "b", clock_.Now()), 0ns);
  EXPECT_GT(*store->Take(Context(), "a", clock_.Now()), 0ns);  // a is now the most recent
  EXPECT_EQ(*store->Take(Context(), "c", clock_.Now()), 0ns);  // evicts b
  EXPECT_GT(*store->Take(Context(), "a", clock_.Now()), 0ns) << "a was kept";
  EXPECT_EQ(*store->Take(Context(), "b", clock_.Now()), 0ns) << "b started afresh";
}

// The shared store as another server sees it: the same buckets, counted calls, and failures on
// demand.
class sharedBuckets final : public BucketStore {
 public:
  sharedBuckets(double per_second, double burst)
      : buckets_(NewMemoryBucketStore(per_second, burst, 100)) {}
  Result<std::chrono::nanoseconds> Take(const Context& ctx, std::string_view key,
                                        TimePoint now) override {
    ++calls;
    // Fails before touching the buckets, so a failed call takes nothing, as BucketStore requires.
    if (fail) return Status::Message("database down");
    return buckets_->Take(ctx, key, now);
  }
  Status Cleanup(const Context&, TimePoint) override {
    ++cleanups;
    return OkStatus();
  }
  // A take by another server.
  void TakeElsewhere(std::string_view key, TimePoint now) {
    (void)buckets_->Take(Context(), key, now);
  }

  int calls = 0;
  int cleanups = 0;
  bool fail = false;

 private:
  std::unique_ptr<BucketStore> buckets_;
};

TEST_F(RateLimitTest, LocalFirstStoreRefusesWhatThisServerAloneHasUsedUp) {
  sharedBuckets shared(1, 2);
  auto store = NewLocalFirstBucketStore(shared, 1, 2, 100);
  // Both buckets start with 2 and pay for each of the first two takes, so both takes reach the
  // shared store.
  EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns);
  EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns);
  for (int i = 0; i < 5; ++i) {
    // The local bucket is empty: Refill(1, 1) = 1s, answered without a shared call.
    EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 1s);
  }
  EXPECT_EQ(shared.calls, 2) << "refused here without asking the shared store";
  clock_.Advance(1s);
  // One second refills one token in both buckets, so the take passes locally and the shared store
  // grants it.
  EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns) << "refilled in both";
  EXPECT_EQ(shared.calls, 3);
  EXPECT_TRUE(store->Cleanup(Context(), clock_.Now()).ok());
  EXPECT_EQ(shared.cleanups, 1);
}

TEST_F(RateLimitTest, LocalFirstStoreGivesBackWhatTheSharedStoreRefused) {
  sharedBuckets shared(1, 2);
  auto store = NewLocalFirstBucketStore(shared, 1, 2, 100);
  // Another server has used the key's burst: the shared store refuses, and this server's bucket
  // keeps its tokens, so it asks again rather than refusing on its own.
  shared.TakeElsewhere("a", clock_.Now());
  shared.TakeElsewhere("a", clock_.Now());
  // Each take holds a local token, gets the shared refusal of 1s and puts the token back, so all
  // three reach the shared store.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 1s);
  }
  EXPECT_EQ(shared.calls, 3);
  // A failing shared store is never skipped, and costs no token here.
  shared.fail = true;
  // Each failure is returned and its held token put back; the calls reach 6.
  EXPECT_FALSE(store->Take(Context(), "a", clock_.Now()).ok());
  EXPECT_FALSE(store->Take(Context(), "a", clock_.Now()).ok());
  EXPECT_FALSE(store->Take(Context(), "a", clock_.Now()).ok());
  shared.fail = false;
  // Two seconds refill the shared bucket from 0 to its burst of 2; the local one is still full at
  // 2.
  clock_.Advance(2s);
  EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns);
  EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns);
  // The local bucket is now empty and refuses without a call, so the count stays at 8.
  EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 1s);
  EXPECT_EQ(shared.calls, 8);
}

TEST_F(RateLimitTest, LimitAnswers429PerClientAddress) {
  // Trusts one proxy hop; with burst 2 and no clock advance, the third request from one address is
  // refused.
  auto store = NewMemoryBucketStore(1, 2, 100);
  int calls = 0;
  server::Handle handle =
      Limit(*store, clock_, 1, "sign-in",
            [&calls](server::ResponseWriter& w, server::Request&, const server::Params&) {
              ++calls;
              w.WriteHeader(204);
            });
  auto send = [&](std::string_view peer, std::string_view xff) {
    server::Request r = server::testing::MakeRequest("POST", "/api/v1/login");
    r.remote_addr = std::string(peer);
    if (!xff.empty()) r.headers.Add("X-Forwarded-For", xff);
    Recorder w;
    handle(w, r, {});
    return w;
  };
  // Read beforehand, because every handle for this group shares the counter.
  const double before = metrics::RateLimited("sign-in").Value();
  EXPECT_EQ(send("198.51.100.1:1000", "").status, 204);
  // Another port of the same address shares the bucket, so this request takes the second token.
  EXPECT_EQ(send("198.51.100.1:1001", "").status, 204);
  Recorder refused = send("198.51.100.1:1002", "");
  EXPECT_EQ(refused.status, 429);
  // The wait is Refill(1, 1) = 1s, written as 1.
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"too many requests\"}\n");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(metrics::RateLimited("sign-in").Value(), before + 1);
  // A header written by the client itself does not make it someone else.
  EXPECT_EQ(send("198.51.100.1:1003", "203.0.113.9").status, 429);
  // Behind a proxy on this machine, each forwarded client has its own bucket.
  EXPECT_EQ(send("127.0.0.1:2000", "198.51.100.1, 203.0.113.9").status, 204);
  EXPECT_EQ(send("127.0.0.1:2000", "203.0.113.9, 198.51.100.2").status, 204);
  EXPECT_EQ(calls, 4);
}

TEST_F(RateLimitTest, KnownWaitTellsWhatTakeWouldAnswerWithoutTaking) {
  sharedBuckets shared(1, 2);
  auto local_first = NewLocalFirstBucketStore(shared, 1, 2, 100);
  auto memory = NewMemoryBucketStore(1, 2, 100);
  // The clock keeps moving across both iterations; each store sees key a fresh, so the waits are
  // the same for both.
  for (BucketStore* store : {memory.get(), local_first.get()}) {
    SCOPED_TRACE(store == memory.get() ? "memory" : "local first");
    EXPECT_EQ(store->KnownWait("a", clock_.Now()), 0ns) << "a key never seen starts full";
    EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns);
    EXPECT_EQ(store->KnownWait("a", clock_.Now()), 0ns);
    EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns);
    // Two takes leave 0 tokens at 1 a second, so each ask waits 1s, and since asking takes nothing
    // the answer does not change.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(store->KnownWait("a", clock_.Now()), 1s);
    clock_.Advance(500ms);
    EXPECT_EQ(store->KnownWait("a", clock_.Now()), 500ms) << "refills as Take would see";
    clock_.Advance(500ms);
    EXPECT_EQ(store->KnownWait("a", clock_.Now()), 0ns);
    EXPECT_EQ(*store->Take(Context(), "a", clock_.Now()), 0ns) << "asking took nothing";
    EXPECT_EQ(store->KnownWait("b", clock_.Now()), 0ns);
  }
  // Only the shared store could tell about a bucket another server emptied: not known here.
  shared.TakeElsewhere("c", clock_.Now());
  shared.TakeElsewhere("c", clock_.Now());
  EXPECT_EQ(local_first->KnownWait("c", clock_.Now()), 0ns);
}

TEST_F(RateLimitTest, LimitGateRefusesWhatTheLimitWouldAndPassesTheRest) {
  // One store serves both Limit and the gate, so the gate sees the tokens the route took.
  auto store = NewMemoryBucketStore(1, 2, 100);
  int calls = 0;
  server::Handle limited =
      Limit(*store, clock_, 1, "recovery",
            [&calls](server::ResponseWriter& w, server::Request&, const server::Params&) {
              ++calls;
              w.WriteHeader(204);
            });
  metrics::Counter also;
  const server::Gate gate = LimitGate(*store, clock_, 1, "recovery", &also);
  const auto request = [](std::string_view peer) {
    server::Request r = server::testing::MakeRequest("POST", "/api/v1/forgot-password");
    r.remote_addr = std::string(peer);
    return r;
  };
  const double before = metrics::RateLimited("recovery").Value();
  for (int i = 0; i < 2; ++i) {
    server::Request r = request("198.51.100.7:1000");
    ASSERT_TRUE(gate.admit(r)) << "a bucket with tokens passes to the route";
    Recorder w;
    limited(w, r, {});
    EXPECT_EQ(w.status, 204);
  }
  server::Request r = request("198.51.100.7:1001");
  // The route has spent both tokens; the same address on another port is known to be empty.
  EXPECT_FALSE(gate.admit(r));
  EXPECT_TRUE(gate.admit(request("198.51.100.8:1000"))) << "another client";
  Recorder from_gate;
  // The gate answers as the route would, then the route itself refuses the same request.
  gate.refused(from_gate, r, {});
  Recorder from_limit;
  limited(from_limit, r, {});
  for (const Recorder* w : {&from_gate, &from_limit}) {
    EXPECT_EQ(w->status, 429);
    EXPECT_EQ(w->headers.Get("Retry-After"), "1");
    EXPECT_EQ(w->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w->body, "{\"error\":\"too many requests\"}\n");
  }
  EXPECT_EQ(calls, 2);
  // Both refusals count in the group counter; the route's Limit was given no also_count, so also
  // sees only the gate's.
  EXPECT_EQ(metrics::RateLimited("recovery").Value(), before + 2);
  EXPECT_EQ(also.Value(), 1) << "the gate counts its refusal where the route's limit would";
}

}  // namespace
}  // namespace velmo::ratelimit
