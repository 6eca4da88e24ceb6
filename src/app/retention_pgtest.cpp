// The retention sweep over the real stores: which rows go, in bounded batches, and two sweeps at
// once (as two replicas would run them) deleting each row exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/retention.hpp"
#include "authcode/postgres_store.hpp"
#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "email/postgres_store.hpp"
#include "mail/postgres_store.hpp"
#include "servicekit/logs/capture.hpp"
#include "webhook/postgres_store.hpp"

namespace velmo::app {
namespace {

using namespace std::chrono_literals;

const TimePoint kNow = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1));
constexpr auto kRetention = std::chrono::hours(24 * 7);

class RetentionTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    if (!SetUpEmptyTables()) return;
    codes_.emplace(pool());
    tokens_.emplace(pool());
    deliveries_.emplace(pool());
    mail_.emplace(pool());
    realm_ = NewOwnerlessRealm();
    identity_ = NewIdentity(realm_, "sweep@example.com");
    app_ = NewApp(realm_, identity_);
  }

  // A code and a token with the same times; returns the hash they share.
  std::string AddBoth(TimePoint expires_at, std::optional<TimePoint> used_at) {
    const std::string hash = HexEncode(RandomBytes(16));
    const TimePoint created = expires_at - 1h;
    auto code = pool().Exec(ctx_,
                            "INSERT INTO authorization_codes (code_hash, app_id, realm_id, "
                            "identity_id, redirect_uri, used_at, expires_at, created_at) "
                            "VALUES ($1, $2, $3, $4, 'https://a.example/cb', $5, $6, $7)",
                            {hash, app_, realm_, identity_, used_at, expires_at, created});
    EXPECT_TRUE(code.ok()) << code.status().text();
    auto token = pool().Exec(ctx_,
                             "INSERT INTO email_tokens (token_hash, realm_id, identity_id, "
                             "purpose, used_at, expires_at, created_at) "
                             "VALUES ($1, $2, $3, 'reset', $4, $5, $6)",
                             {hash, realm_, identity_, used_at, expires_at, created});
    EXPECT_TRUE(token.ok()) << token.status().text();
    return hash;
  }

  // A webhook delivery and a mail message created at `created`; finished at `finished` (delivered
  // or sent, or failed for good with `failed`) or still pending. Returns the id they share.
  std::string AddOutboxRows(TimePoint created, std::optional<TimePoint> finished, bool failed) {
    const std::string id = NewUUID();
    // Params built directly: an optional<TimePoint> temporary trips GCC's maybe-uninitialized at
    // -O3.
    const db::Param none(std::nullopt);
    const db::Param at = finished ? db::Param(*finished) : none;
    const db::Param done = failed ? none : at;
    const db::Param gave_up = failed ? at : none;
    auto delivery = pool().Exec(
        ctx_,
        "INSERT INTO webhook_deliveries (id, event_id, event_type, realm_id, app_id, url, "
        "payload, attempts, next_attempt_at, delivered_at, failed_at, created_at) "
        "VALUES ($1, $1, 'identity.created', $2, $3, 'https://hook.example/', '{}', 1, $4, $5, "
        "$6, $4)",
        {id, realm_, app_, created, done, gave_up});
    EXPECT_TRUE(delivery.ok()) << delivery.status().text();
    auto message = pool().Exec(ctx_,
                               "INSERT INTO mail_outbox (id, recipient, subject, body, attempts, "
                               "next_attempt_at, sent_at, failed_at, created_at) "
                               "VALUES ($1, 'sweep@example.com', 'Hi', '', 1, $2, $3, $4, $2)",
                               {id, created, done, gave_up});
    EXPECT_TRUE(message.ok()) << message.status().text();
    return id;
  }

  retentionSweep Sweep(authcode::Store& codes, int64_t batch = kRetentionBatch) {
    return retentionSweep({codes, *tokens_, *deliveries_, *mail_}, kRetention, batch);
  }

  // Sweeps at kNow in batches of two: `deleted` rows go, each query then lists `kept`, nothing is
  // logged, and a second sweep finds nothing left.
  void ExpectSweepLeaves(int64_t deleted, std::vector<std::string> kept,
                         std::initializer_list<std::string_view> queries) {
    std::sort(kept.begin(), kept.end());
    logs::LogCapture logs;
    const retentionSweep sweep = Sweep(*codes_, 2);
    EXPECT_EQ(sweep.Run(ctx_, kNow), deleted);
    for (std::string_view query : queries) EXPECT_EQ(Left(query), kept) << query;
    EXPECT_TRUE(logs.Lines().empty());
    EXPECT_EQ(sweep.Run(ctx_, kNow), 0);
  }

  std::vector<std::string> Left(std::string_view sql) {
    auto rows = db::CollectRows<std::string>(
        pool().Query(ctx_, sql), [](db::Rows& r, std::string& hash) { return r.Scan(hash); });
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    if (!rows.ok()) return {};
    std::sort(rows->begin(), rows->end());
    return *rows;
  }

  Context ctx_;
  std::string realm_, identity_, app_;
  // Made once the suite's schema is known to exist.
  std::optional<authcode::postgresStore> codes_;
  std::optional<email::postgresStore> tokens_;
  std::optional<webhook::postgresStore> deliveries_;
  std::optional<mail::postgresStore> mail_;
};

TEST_F(RetentionTest, DeletesWhatStoppedBeingUsableBeforeTheRetentionInBatches) {
  const TimePoint cutoff = kNow - kRetention;
  struct Row {
    const char* name;
    TimePoint expires_at;
    std::optional<TimePoint> used_at;
    bool kept;
  };
  const Row rows[] = {
      {"open and valid", kNow + 1h, std::nullopt, true},
      {"expired within the retention", kNow - 1h, std::nullopt, true},
      {"expired exactly at the cutoff", cutoff, std::nullopt, true},
      {"used within the retention", kNow + 1h, kNow - 1h, true},
      {"expired before the cutoff", cutoff - 1s, std::nullopt, false},
      {"expired long ago", kNow - 90 * 24h, std::nullopt, false},
      {"used before the cutoff", cutoff - 1s, cutoff - 2s, false},
      {"used before the cutoff, expiring later", kNow + 1h, cutoff - 1s, false},
      {"expired and used long ago", kNow - 30 * 24h, kNow - 31 * 24h, false},
  };
  std::vector<std::string> kept;
  for (const Row& row : rows) {
    const std::string hash = AddBoth(row.expires_at, row.used_at);
    if (row.kept) kept.push_back(hash);
  }
  // Five rows per table go, in three statements each.
  ExpectSweepLeaves(
      10, kept,
      {"SELECT code_hash FROM authorization_codes", "SELECT token_hash FROM email_tokens"});
}

// Deliveries and mail go once they finished (either way) before the cutoff; pending ones stay
// however old, since the workers still owe them an attempt.
TEST_F(RetentionTest, DeletesFinishedDeliveriesAndMailBeforeTheRetentionInBatches) {
  const TimePoint cutoff = kNow - kRetention;
  struct Row {
    const char* name;
    TimePoint created;
    std::optional<TimePoint> finished;
    bool failed;
    bool kept;
  };
  const Row rows[] = {
      {"pending, new", kNow - 1h, std::nullopt, false, true},
      {"pending, queued long ago", kNow - 90 * 24h, std::nullopt, false, true},
      {"done within the retention", kNow - 2h, kNow - 1h, false, true},
      {"failed within the retention", kNow - 30 * 24h, kNow - 1h, true, true},
      {"done exactly at the cutoff", cutoff - 1h, cutoff, false, true},
      {"done before the cutoff", cutoff - 1h, cutoff - 1s, false, false},
      {"failed before the cutoff", cutoff - 24h, cutoff - 1s, true, false},
      {"done long ago", kNow - 90 * 24h, kNow - 90 * 24h, false, false},
  };
  std::vector<std::string> kept;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = AddOutboxRows(row.created, row.finished, row.failed);
    if (row.kept) kept.push_back(id);
  }
  // Three rows per table go, in two statements each.
  ExpectSweepLeaves(
      6, kept, {"SELECT id::text FROM webhook_deliveries", "SELECT id::text FROM mail_outbox"});
}

inline constexpr Error ErrDown{"connection refused"};

// The code store with its clean-up failing, as with the database gone away.
class failingCodes final : public authcode::Store {
 public:
  Status Create(const Context&, const authcode::Code&) override { return ErrDown; }
  Result<authcode::Code> Consume(const Context&, std::string_view, std::string_view,
                                 std::string_view, TimePoint) override {
    return ErrDown;
  }
  Result<int64_t> DeleteSpent(const Context&, TimePoint, int64_t) override { return ErrDown; }
};

TEST_F(RetentionTest, AFailingTableIsLoggedAndTheOthersStillRun) {
  AddBoth(kNow - 30 * 24h, std::nullopt);
  AddOutboxRows(kNow - 30 * 24h, kNow - 30 * 24h, false);
  failingCodes codes;
  logs::LogCapture logs;
  const retentionSweep sweep = Sweep(codes);
  EXPECT_EQ(sweep.Run(ctx_, kNow), 3);
  ASSERT_EQ(logs.Messages(), std::vector<std::string>{"Failed to clean up"});
  EXPECT_NE(logs.Lines()[0].find(R"("table":"authorization_codes")"), std::string::npos)
      << logs.Lines()[0];
  EXPECT_NE(logs.Lines()[0].find(R"("error":"connection refused")"), std::string::npos)
      << logs.Lines()[0];
  EXPECT_TRUE(Left("SELECT token_hash FROM email_tokens").empty());
  EXPECT_TRUE(Left("SELECT id::text FROM webhook_deliveries").empty());
  EXPECT_TRUE(Left("SELECT id::text FROM mail_outbox").empty());
}

// Two replicas sweeping at once share the work: every row goes exactly once and neither waits on
// the other's locks or fails.
TEST_F(RetentionTest, ConcurrentSweepsDeleteEveryRowOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    constexpr int kRows = 60;
    for (int i = 0; i < kRows; ++i) {
      AddBoth(kNow - 30 * 24h, std::nullopt);
      AddOutboxRows(kNow - 30 * 24h, kNow - 30 * 24h, i % 2 == 0);
    }
    logs::LogCapture logs;
    const retentionSweep sweep = Sweep(*codes_, 7);
    std::atomic<int64_t> deleted{0};
    std::vector<std::thread> replicas;
    for (int r = 0; r < 2; ++r) {
      replicas.emplace_back([&] { deleted += sweep.Run(ctx_, kNow); });
    }
    for (std::thread& t : replicas) t.join();
    EXPECT_EQ(deleted.load(), 4 * kRows);
    EXPECT_TRUE(Left("SELECT code_hash FROM authorization_codes").empty());
    EXPECT_TRUE(Left("SELECT token_hash FROM email_tokens").empty());
    EXPECT_TRUE(Left("SELECT id::text FROM webhook_deliveries").empty());
    EXPECT_TRUE(Left("SELECT id::text FROM mail_outbox").empty());
    EXPECT_TRUE(logs.Lines().empty());
  }
}

}  // namespace
}  // namespace velmo::app
