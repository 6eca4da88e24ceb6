#include "webhook/postgres_store.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "webhook/service.hpp"

namespace velmo::webhook {
namespace {

using std::chrono::seconds;

// Whole seconds: the database keeps microseconds.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));

class WebhookStoreTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(schema().ResetTables().ok());
    store_ = std::make_unique<postgresStore>(pool());
    realm_ = NewOwnerlessRealm("shop");
  }

  Delivery Row(TimePoint next, int64_t attempts = 0) {
    Delivery d;
    d.ID = NewUUID();
    d.EventID = NewUUID();
    d.EventType = "identity.registered";
    d.RealmID = realm_;
    d.URL = "https://a.example/hook";
    // Bytes that are not valid UTF-8 and hold a NUL: the payload column keeps them exactly.
    d.Payload = std::string("{\"x\":\"\xff\0\"}", 10);
    d.Attempts = attempts;
    d.NextAttemptAt = next;
    d.CreatedAt = kT0;
    return d;
  }

  std::vector<std::string> ClaimIDs(TimePoint now, int64_t limit = 100) {
    Result<std::vector<Delivery>> due = store_->ClaimDue(ctx_, now, 12, limit);
    EXPECT_TRUE(due.ok()) << due.status().text();
    std::vector<std::string> ids;
    if (due.ok())
      for (const Delivery& d : *due) ids.push_back(d.ID);
    return ids;
  }

  Context ctx_;
  std::unique_ptr<postgresStore> store_;
  std::string realm_;
};

TEST_F(WebhookStoreTest, EnqueueThenClaimReadsTheRowBack) {
  Delivery d = Row(kT0);
  ASSERT_TRUE(store_->Enqueue(ctx_, d).ok());
  Result<std::vector<Delivery>> due = store_->ClaimDue(ctx_, kT0, 12, 10);
  ASSERT_TRUE(due.ok()) << due.status().text();
  ASSERT_EQ(due->size(), 1u);
  const Delivery& got = (*due)[0];
  EXPECT_EQ(got.ID, d.ID);
  EXPECT_EQ(got.EventID, d.EventID);
  EXPECT_EQ(got.EventType, d.EventType);
  EXPECT_EQ(got.RealmID, d.RealmID);
  EXPECT_EQ(got.URL, d.URL);
  EXPECT_EQ(got.Payload, d.Payload);
  EXPECT_EQ(got.Attempts, 0);
  EXPECT_EQ(got.NextAttemptAt, kT0);
  EXPECT_FALSE(got.DeliveredAt.has_value());
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(got.CreatedAt, kT0);
}

TEST_F(WebhookStoreTest, ClaimTakesDueUndeliveredRowsOldestFirst) {
  Delivery late = Row(kT0 + seconds(2));
  Delivery early = Row(kT0 + seconds(1));
  Delivery future = Row(kT0 + seconds(60));
  Delivery dead = Row(kT0, 12);
  Delivery delivered = Row(kT0);
  Delivery retried = Row(kT0);
  for (const Delivery* d : {&late, &early, &future, &dead, &delivered, &retried})
    ASSERT_TRUE(store_->Enqueue(ctx_, *d).ok());
  ASSERT_TRUE(store_->MarkDelivered(ctx_, delivered.ID, kT0).ok());
  ASSERT_TRUE(store_->Reschedule(ctx_, retried.ID, 11, kT0 + seconds(3), "status 500").ok());

  const TimePoint now = kT0 + seconds(10);
  EXPECT_EQ(ClaimIDs(now), (std::vector<std::string>{early.ID, late.ID, retried.ID}));
  EXPECT_EQ(ClaimIDs(now, 1), std::vector<std::string>{early.ID});
  // A due row at exactly now is claimed.
  EXPECT_EQ(ClaimIDs(kT0 + seconds(1)), std::vector<std::string>{early.ID});

  Result<std::vector<Delivery>> due = store_->ClaimDue(ctx_, now, 12, 100);
  ASSERT_TRUE(due.ok());
  EXPECT_EQ(due->back().Attempts, 11);
  EXPECT_EQ(due->back().LastError, "status 500");
  // The twelfth failure ends it for good.
  ASSERT_TRUE(store_->Reschedule(ctx_, retried.ID, 12, kT0, "status 500").ok());
  EXPECT_EQ(ClaimIDs(now), (std::vector<std::string>{early.ID, late.ID}));
}

TEST_F(WebhookStoreTest, RowsGoWithTheirRealm) {
  ASSERT_TRUE(store_->Enqueue(ctx_, Row(kT0)).ok());
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM realm WHERE id = $1", {realm_}).ok());
  EXPECT_TRUE(ClaimIDs(kT0).empty());
}

// The whole path over the real table: a receiver that keeps failing gets twelve attempts.
class failingDeliverer final : public Deliverer {
 public:
  Result<int> Deliver(const Context&, const std::string&, const std::map<std::string, std::string>&,
                      const std::string&) override {
    ++posts;
    return 500;
  }
  int posts = 0;
};
class oneTarget final : public TargetDirectory {
 public:
  Result<std::vector<Target>> TargetsForRealm(const Context&, const std::string&) override {
    return std::vector<Target>{{"app", "https://a.example/hook"}};
  }
};
class constSigner final : public Signer {
 public:
  std::string KeyID() const override { return "k"; }
  Result<std::string> Sign(std::string_view) const override { return std::string("s"); }
};

TEST_F(WebhookStoreTest, FailingReceiverGetsTwelveAttempts) {
  failingDeliverer client;
  oneTarget targets;
  constSigner signer;
  FakeClock clock(kT0);
  Service service(*store_, targets, signer, client, 12, seconds(10), clock);
  ASSERT_TRUE(service.Emit(ctx_, Event{"", "identity.registered", realm_, nullptr, {}}).ok());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(service.DeliverDue(ctx_, 100).ok());
    clock.Advance(std::chrono::hours(1));
  }
  EXPECT_EQ(client.posts, 12);
  int32_t attempts = 0;
  std::string last_error;
  std::optional<TimePoint> delivered;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_,
                            "SELECT attempts, last_error, delivered_at FROM webhook_deliveries")
                  .Scan(attempts, last_error, delivered)
                  .ok());
  EXPECT_EQ(attempts, 12);
  EXPECT_EQ(last_error, "status 500");
  EXPECT_FALSE(delivered.has_value());
}

}  // namespace
}  // namespace velmo::webhook
