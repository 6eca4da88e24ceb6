/*
 * Runs postgresStore against a real PostgreSQL database seeded for each test, and drives Service
 * over it with fakes for the deliverer, targets, signer and clock. The tests cover a
 * column-by-column round trip, claim order and leases, completions that arrive after the lease has
 * passed to another claimer, concurrent claiming, the paged delivery log with retries, removal of
 * rows along with their app, and the attempt limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "webhook/postgres_store.hpp"
#include "webhook/service.hpp"

namespace velmo::webhook {
namespace {

using std::chrono::seconds;

// Whole seconds: the database keeps microseconds.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));

// A receiver that keeps failing, one target, a constant signature.
class failingDeliverer final : public Deliverer {
 public:
  // Counts posts across threads, hence the atomic counter. Every answer is 500, so nothing is ever
  // delivered.
  Result<int> Deliver(const Context&, const std::string&, const std::map<std::string, std::string>&,
                      const std::string&) override {
    ++posts;
    return 500;
  }
  std::atomic<int> posts{0};
};
class oneTarget final : public TargetDirectory {
 public:
  // Returns one target for any realm, under the given app id; by default that id is empty.
  explicit oneTarget(std::string app = "") : app_(std::move(app)) {}
  Result<std::vector<Target>> TargetsForRealm(const Context&, const std::string&) override {
    return std::vector<Target>{{app_, "https://a.example/hook"}};
  }

 private:
  std::string app_;
};
class constSigner final : public Signer {
 public:
  Result<Signature> Sign(std::string_view) const override { return Signature{"k", "s"}; }
};

class WebhookStoreTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // When the seeding base cannot prepare the tables, the rest of the fixture stays unset.
    if (!SetUpEmptyTables()) return;
    store_ = std::make_unique<postgresStore>(pool());
    realm_ = NewOwnerlessRealm("shop");
    app_ = NewShop();
  }

  // Looks a row up through the fixture's app and records a test failure when the lookup fails.
  std::optional<Delivery> Get(const std::string& id) {
    Result<Delivery> d = store_->Get(ctx_, app_, id);
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? std::optional<Delivery>(*d) : std::nullopt;
  }

  // Builds a pending row for the fixture's app, due at next, with zero attempts and a host taken
  // from url. Its ten-byte payload is built with an explicit length so the NUL inside it is kept.
  Delivery Row(TimePoint next, std::string url = "https://a.example/hook") {
    Delivery d;
    d.id = NewUUID();
    d.event_id = NewUUID();
    d.event_type = "identity.registered";
    d.realm_id = realm_;
    d.app_id = app_;
    d.url = url;
    d.target_host = TargetHost(url);
    // Bytes that are not valid UTF-8 and hold a NUL: the payload column keeps them exactly.
    d.payload = std::string("{\"x\":\"\xff\0\"}", 10);
    d.next_attempt_at = next;
    d.created_at = kT0;
    return d;
  }

  // Claims until nothing is due at `now`, with leases that end well after it.
  std::vector<std::string> ClaimIDs(TimePoint now, const std::vector<std::string>& busy = {}) {
    std::vector<std::string> ids;
    for (;;) {
      // Each claim moves its row 600 s past now, so no row comes back twice within one loop and
      // the loop ends.
      Result<std::optional<Delivery>> d = store_->ClaimNext(ctx_, now, now + seconds(600), busy);
      EXPECT_TRUE(d.ok()) << d.status().text();
      if (!d.ok() || !d->has_value()) return ids;
      ids.push_back((*d)->id);
    }
  }

  std::optional<Delivery> Claim(TimePoint now) {
    // Uses a 120 s lease, which the first test reads back as the row's next_attempt_at.
    Result<std::optional<Delivery>> d = store_->ClaimNext(ctx_, now, now + seconds(120), {});
    EXPECT_TRUE(d.ok()) << d.status().text();
    return d.ok() ? *d : std::nullopt;
  }

  // An app of the suite's realm with an owner of its own.
  std::string NewShop() {
    // Each call makes a fresh owner with a unique address, so two shops in one test have different
    // owners.
    return NewApp(realm_, NewIdentity(realm_, NewUUID() + "@owner.example"), "shop");
  }

  Context ctx_;
  std::unique_ptr<postgresStore> store_;
  std::string realm_;
  std::string app_;
};

TEST_F(WebhookStoreTest, EnqueueThenClaimReadsTheRowBack) {
  Delivery d = Row(kT0);
  ASSERT_TRUE(store_->Enqueue(ctx_, d).ok());
  std::optional<Delivery> got = Claim(kT0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, d.id);
  EXPECT_EQ(got->event_id, d.event_id);
  EXPECT_EQ(got->event_type, d.event_type);
  EXPECT_EQ(got->realm_id, d.realm_id);
  EXPECT_EQ(got->app_id, app_);
  EXPECT_EQ(got->url, d.url);
  EXPECT_EQ(got->target_host, "a.example");
  // Compares the payload byte for byte, including the 0xff and NUL bytes.
  EXPECT_EQ(got->payload, d.payload);
  EXPECT_EQ(got->attempts, 0);
  // The row carries its lease.
  EXPECT_EQ(got->next_attempt_at, kT0 + seconds(120));
  EXPECT_FALSE(got->delivered_at.has_value());
  EXPECT_FALSE(got->failed_at.has_value());
  EXPECT_EQ(got->last_error, "");
  EXPECT_EQ(got->last_status, 0);
  EXPECT_EQ(got->created_at, kT0);
}

TEST_F(WebhookStoreTest, ClaimTakesDuePendingRowsLongestDueFirst) {
  Delivery delivered = Row(kT0);
  ASSERT_TRUE(store_->Enqueue(ctx_, delivered).ok());
  std::optional<Delivery> c1 = Claim(kT0);
  ASSERT_TRUE(c1.has_value());
  // This row ends delivered and the next one failed for good (failed_at is given), so neither may
  // be claimed again.
  ASSERT_TRUE(store_->MarkDelivered(ctx_, *c1, kT0, 204).ok());
  Delivery failed = Row(kT0);
  ASSERT_TRUE(store_->Enqueue(ctx_, failed).ok());
  std::optional<Delivery> c2 = Claim(kT0);
  ASSERT_TRUE(c2.has_value());
  ASSERT_TRUE(store_->Reschedule(ctx_, *c2, 12, kT0, "status 500", 500, kT0).ok());

  Delivery late = Row(kT0 + seconds(2));
  Delivery early = Row(kT0 + seconds(1));
  Delivery future = Row(kT0 + seconds(60));
  Delivery busy = Row(kT0, "https://busy.example/x");
  for (const Delivery* d : {&late, &early, &future, &busy})
    ASSERT_TRUE(store_->Enqueue(ctx_, *d).ok());

  // At kT0+10, early (due +1 s) and late (+2 s) are due and come out in that order. future (+60 s)
  // is not due yet, and busy is due but its host is excluded.
  const TimePoint now = kT0 + seconds(10);
  EXPECT_EQ(ClaimIDs(now, {"busy.example"}), (std::vector<std::string>{early.id, late.id}));
  // Claimed rows stay claimed until their lease ends, then come back (with the row that has
  // come due meanwhile).
  EXPECT_EQ(ClaimIDs(now), std::vector<std::string>{busy.id});
  // Once the exclusion is dropped, only busy remains due. All of those leases end at kT0+610, so
  // at kT0+611 early, late and busy are due again, along with future. Both sides are sorted
  // because rows with the same next_attempt_at have no set claim order.
  std::vector<std::string> again = ClaimIDs(now + seconds(601));
  std::sort(again.begin(), again.end());
  std::vector<std::string> want = {busy.id, early.id, late.id, future.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(again, want);
}

TEST_F(WebhookStoreTest, CompletionAppliesOnlyWhileTheClaimHolds) {
  ASSERT_TRUE(store_->Enqueue(ctx_, Row(kT0)).ok());
  std::optional<Delivery> first = Claim(kT0);
  ASSERT_TRUE(first.has_value());
  // kT0+121 is past the first lease, which ends at kT0+120, so the same row is claimed again with
  // a lease ending at kT0+241.
  std::optional<Delivery> second = Claim(kT0 + seconds(121));
  ASSERT_TRUE(second.has_value());
  // This call carries the stale token kT0+120, so it changes nothing yet still returns OK.
  ASSERT_TRUE(store_->Reschedule(ctx_, *first, 1, kT0, "late", 500, std::nullopt).ok());
  ASSERT_TRUE(store_->MarkDelivered(ctx_, *second, kT0 + seconds(122), 200).ok());
  Result<Delivery> row = store_->Get(ctx_, app_, first->id);
  ASSERT_TRUE(row.ok());
  // attempts at 0 shows the stale reschedule did nothing, and last_status 200 shows the current
  // claimer's completion applied.
  EXPECT_EQ(row->attempts, 0);
  EXPECT_EQ(row->last_status, 200);
  EXPECT_EQ(row->Status(), DeliveryStatus::kDelivered);
}

TEST_F(WebhookStoreTest, ConcurrentClaimsNeverShareARow) {
  // Many rows, many claimers on the pool's connections at once: every row is claimed exactly
  // once. Repeated to give the race room to show.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Clears the table so each round counts only its own 60 rows.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM webhook_deliveries").ok());
    constexpr int kRows = 60;
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(store_->Enqueue(ctx_, Row(kT0)).ok());
    std::mutex mu;
    std::vector<std::string> claimed;
    std::vector<std::thread> threads;
    // Six threads claim until nothing is due; each claim is one statement on a pool connection.
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          Result<std::optional<Delivery>> d = store_->ClaimNext(ctx_, kT0, kT0 + seconds(600), {});
          if (!d.ok() || !d->has_value()) return;
          std::lock_guard<std::mutex> lock(mu);
          claimed.push_back((*d)->id);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    std::sort(claimed.begin(), claimed.end());
    EXPECT_EQ(claimed.size(), static_cast<size_t>(kRows));
    // After sorting, a row claimed twice would sit next to its duplicate.
    EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end());
  }
}

TEST_F(WebhookStoreTest, LogPagesNewestFirstByStatusAndOwnerApp) {
  const std::string other = NewShop();
  std::vector<std::string> ids;  // oldest first
  for (int i = 0; i < 5; ++i) {
    Delivery d = Row(kT0);
    // created_at values one second apart give a strict newest-first order, from ids[4] down to
    // ids[0].
    d.created_at = kT0 + seconds(i);
    ASSERT_TRUE(store_->Enqueue(ctx_, d).ok());
    ids.push_back(d.id);
  }
  Delivery foreign = Row(kT0);
  foreign.app_id = other;
  ASSERT_TRUE(store_->Enqueue(ctx_, foreign).ok());
  // The oldest is delivered, the next failed for good.
  ASSERT_TRUE(
      pool()
          .Exec(ctx_, "UPDATE webhook_deliveries SET delivered_at = now() WHERE id = $1", {ids[0]})
          .ok());
  // Both finished states are set directly in SQL, without going through a claim.
  ASSERT_TRUE(
      pool()
          .Exec(ctx_, "UPDATE webhook_deliveries SET failed_at = now() WHERE id = $1", {ids[1]})
          .ok());

  FakeClock clock(kT0);
  oneTarget targets;
  constSigner signer;
  failingDeliverer client;
  Service service(*store_, targets, signer, client, 12, seconds(10), clock);
  const auto page_ids = [](const DeliveryPage& p) {
    std::vector<std::string> out;
    for (const Delivery& d : p.deliveries) out.push_back(d.id);
    return out;
  };
  // Pages of two come back as [4,3], then [2,1] (no filter, so the failed ids[1] is included),
  // then [0] alone with an empty cursor to mark the end.
  Result<DeliveryPage> p1 = service.ListDeliveries(ctx_, app_, std::nullopt, 2, "");
  ASSERT_TRUE(p1.ok());
  EXPECT_EQ(page_ids(*p1), (std::vector<std::string>{ids[4], ids[3]}));
  ASSERT_FALSE(p1->next_cursor.empty());
  Result<DeliveryPage> p2 = service.ListDeliveries(ctx_, app_, std::nullopt, 2, p1->next_cursor);
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(page_ids(*p2), (std::vector<std::string>{ids[2], ids[1]}));
  Result<DeliveryPage> p3 = service.ListDeliveries(ctx_, app_, std::nullopt, 2, p2->next_cursor);
  ASSERT_TRUE(p3.ok());
  EXPECT_EQ(page_ids(*p3), (std::vector<std::string>{ids[0]}));
  EXPECT_EQ(p3->next_cursor, "");

  struct Case {
    DeliveryStatus status;
    std::vector<std::string> want;
  };
  // The pending filter leaves out ids[0] and ids[1]; the foreign row never appears because listing
  // is per app.
  for (const Case& c :
       {Case{DeliveryStatus::kPending, {ids[4], ids[3], ids[2]}},
        Case{DeliveryStatus::kDelivered, {ids[0]}}, Case{DeliveryStatus::kFailed, {ids[1]}}}) {
    SCOPED_TRACE(StatusText(c.status));
    Result<DeliveryPage> p = service.ListDeliveries(ctx_, app_, c.status, 50, "");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(page_ids(*p), c.want);
  }
  // A cursor the service does not accept is reported as ErrInvalidCursor rather than answered with
  // an empty page.
  EXPECT_TRUE(Is(service.ListDeliveries(ctx_, app_, std::nullopt, 2, "bm90IGEgY3Vyc29y"),
                 ErrInvalidCursor));

  // Another app's row is not found through this app, and a retry makes a row pending again.
  EXPECT_TRUE(Is(service.GetDelivery(ctx_, app_, foreign.id), ErrDeliveryNotFound));
  // A retry through the wrong app reports not found, the same as a read does.
  EXPECT_TRUE(Is(service.RetryDelivery(ctx_, app_, foreign.id), ErrDeliveryNotFound));
  EXPECT_TRUE(Is(service.GetDelivery(ctx_, app_, "not-a-uuid"), ErrDeliveryNotFound));
  // Retrying the failed ids[1] clears failed_at and makes the row due at the fake clock's time,
  // kT0.
  ASSERT_TRUE(service.RetryDelivery(ctx_, app_, ids[1]).ok());
  Result<Delivery> retried = service.GetDelivery(ctx_, app_, ids[1]);
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ(retried->Status(), DeliveryStatus::kPending);
  EXPECT_EQ(retried->next_attempt_at, kT0);
  // The five pending rows are ids[2], ids[3], ids[4], the retried ids[1] and the foreign row,
  // because the count covers every app.
  EXPECT_EQ(*service.CountPending(ctx_), 5);
}

TEST_F(WebhookStoreTest, RowsGoWithTheirApp) {
  ASSERT_TRUE(store_->Enqueue(ctx_, Row(kT0)).ok());
  // After the app is deleted directly there is nothing left to claim, so its delivery rows went
  // with it.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM app WHERE id = $1", {app_}).ok());
  EXPECT_TRUE(ClaimIDs(kT0).empty());
}

TEST_F(WebhookStoreTest, FailingReceiverGetsTwelveAttempts) {
  failingDeliverer client;
  oneTarget targets(app_);
  constSigner signer;
  FakeClock clock(kT0);
  Service service(*store_, targets, signer, client, 12, seconds(10), clock);
  // The target carries the fixture's app, so the emitted delivery belongs to it.
  Result<std::vector<Target>> to = service.TargetsFor(ctx_, realm_);
  ASSERT_TRUE(to.ok());
  ASSERT_TRUE(
      service.Emit(ctx_, *store_, *to, Event{"", "identity.registered", realm_, nullptr, {}}).ok());
  // Twenty rounds an hour apart outnumber the twelve attempts given to Service. The post count
  // then shows that delivery stopped at twelve while later rounds kept running.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(service.DeliverDue(ctx_, 100).ok());
    clock.Advance(std::chrono::hours(1));
  }
  EXPECT_EQ(client.posts, 12);
  int32_t attempts = 0;
  int32_t last_status = 0;
  std::string last_error;
  std::optional<TimePoint> delivered;
  std::optional<TimePoint> failed;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_,
                            "SELECT attempts, last_status, last_error, delivered_at, failed_at "
                            "FROM webhook_deliveries")
                  .Scan(attempts, last_status, last_error, delivered, failed)
                  .ok());
  EXPECT_EQ(attempts, 12);
  EXPECT_EQ(last_status, 500);
  // The stored error is the text for the last answer's status.
  EXPECT_EQ(last_error, "status 500");
  EXPECT_FALSE(delivered.has_value());
  EXPECT_TRUE(failed.has_value());
}

}  // namespace
}  // namespace velmo::webhook
