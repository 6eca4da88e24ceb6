/*
 * Runs the outbox against a real PostgreSQL mail_outbox table with a fake clock and a transport
 * that records each send. The tests cover delivery with the request id, back-off and giving up,
 * permanent failure, the rollback of a transactional enqueue, and two outboxes on one table never
 * sending a message twice. Each test starts from empty tables and drives sending through the
 * SendNext helper.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "mail/outbox.hpp"
#include "mail/postgres_store.hpp"
#include "servicekit/db/testing/pgfixture.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::mail {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// A fixed start time for the fake clock, so every due time in the tests is exact.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));
// This is not ErrPermanent, so attempt treats the error as temporary and retries.
inline constexpr Error ErrDown{"smtp: connection refused"};

// Records what it was asked to send; fails with `result` (for every address, or only those in
// `fail_for` when that is set).
class recordingTransport final : public Transport {
 public:
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back({std::string(to), std::string(subject), std::string(body),
                    logs::RequestIdFromContext(ctx)});
    // The result is read without the lock, so a test sets it before any send.
    return result;
  }
  struct Sent {
    std::string to, subject, body, request_id;
  };
  std::mutex mu;
  std::vector<Sent> sent;  // guarded by mu
  Status result;
};

class OutboxTest : public db::testing::PgTest {
 protected:
  void SetUp() override {
    if (!SetUpEmptyTables()) return;
    store_ = std::make_unique<postgresStore>(pool());
    outbox_ = std::make_unique<Outbox>(*store_, transport_, clock_, OutboxOptions{});
  }

  std::optional<Outcome> SendNext() {
    Result<std::optional<Outcome>> o = outbox_->SendNext(ctx_);
    EXPECT_TRUE(o.ok()) << o.status().text();
    // A store error fails the test and reads here as nothing due.
    return o.ok() ? *o : std::nullopt;
  }

  // (attempts, sent, failed, body) of the only row.
  std::tuple<int32_t, bool, bool, std::string> Row() {
    int32_t attempts = 0;
    std::optional<TimePoint> sent, failed;
    std::string body;
    EXPECT_TRUE(pool()
                    .QueryRow(ctx_, "SELECT attempts, sent_at, failed_at, body FROM mail_outbox")
                    .Scan(attempts, sent, failed, body)
                    .ok());
    return {attempts, sent.has_value(), failed.has_value(), body};
  }

  Context ctx_;
  FakeClock clock_{kT0};
  recordingTransport transport_;
  std::unique_ptr<postgresStore> store_;
  std::unique_ptr<Outbox> outbox_;
};

TEST_F(OutboxTest, QueuedMessageIsSentOnceWithItsRequestIdAndItsBodyIsDropped) {
  const Context request = logs::WithRequestId(ctx_, "req-42");
  ASSERT_TRUE(outbox_->Enqueue(request, "ann@example.com", "Reset", "link: https://x/?t=1").ok());
  EXPECT_EQ(*outbox_->CountPending(ctx_), 1);
  EXPECT_EQ(SendNext(), Outcome::kSent);
  // The sent row is no longer pending, so nothing is due.
  EXPECT_EQ(SendNext(), std::nullopt);
  ASSERT_EQ(transport_.sent.size(), 1u);
  EXPECT_EQ(transport_.sent[0].to, "ann@example.com");
  EXPECT_EQ(transport_.sent[0].subject, "Reset");
  EXPECT_EQ(transport_.sent[0].body, "link: https://x/?t=1");
  EXPECT_EQ(transport_.sent[0].request_id, "req-42");
  // attempts stays 0 on success, sent_at is set, and the body no longer holds the link.
  EXPECT_EQ(Row(), std::make_tuple(0, true, false, std::string()));
  EXPECT_EQ(*outbox_->CountPending(ctx_), 0);
}

TEST_F(OutboxTest, TemporaryFailuresBackOffUntilADayHasPassed) {
  ASSERT_TRUE(outbox_->Enqueue(ctx_, "ann@example.com", "Hi", "body").ok());
  transport_.result = ErrDown;
  // The first attempt at the start time gives attempts 1 and a next try 30 s later.
  EXPECT_EQ(SendNext(), Outcome::kRetry);
  EXPECT_EQ(std::get<0>(Row()), 1);
  // Not due again before its back-off (30 s) has passed.
  clock_.Advance(seconds(29));
  // After 29 s, the row's next_attempt_at is still 1 s ahead.
  EXPECT_EQ(SendNext(), std::nullopt);
  clock_.Advance(seconds(1));
  EXPECT_EQ(SendNext(), Outcome::kRetry);
  int tries = 2;
  std::optional<Outcome> last;
  // Every hour-long step makes the row due again, because no delay exceeds max_backoff.
  for (int i = 0; i < 100; ++i) {
    clock_.Advance(hours(1));
    last = SendNext();
    if (!last) break;
    ++tries;
    if (*last == Outcome::kFinalFailure) break;
  }
  EXPECT_EQ(last, Outcome::kFinalFailure);
  // 30 s, 1 min, 2 min, … capped at an hour: the last try falls just short of 24 hours.
  EXPECT_GE(tries, 20);
  EXPECT_LE(tries, 30);
  EXPECT_EQ(Row(), std::make_tuple(tries, false, true, std::string()));
  clock_.Advance(hours(48));
  // With failed_at set, ClaimNext never picks the row, however late.
  EXPECT_EQ(SendNext(), std::nullopt);
}

TEST_F(OutboxTest, PermanentFailureEndsAtOnce) {
  ASSERT_TRUE(outbox_->Enqueue(ctx_, "ghost@example.com", "Hi", "body").ok());
  // The test expects Is to match this error as ErrPermanent, so the first failure is final.
  transport_.result = Status::WithText(ErrPermanent, "550 no such user");
  logs::LogCapture logs;
  EXPECT_EQ(SendNext(), Outcome::kFinalFailure);
  // One attempt, failed for good, and Reschedule has cleared the body.
  EXPECT_EQ(Row(), std::make_tuple(1, false, true, std::string()));
  EXPECT_NE(logs.All().find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(logs.All().find("mail: message failed for good"), std::string::npos);
}

TEST_F(OutboxTest, MessagesQueuedInARolledBackTransactionAreNeverSent) {
  Result<std::unique_ptr<db::Connection>> tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  // This store works inside the transaction; the outbox's own store reads through the pool,
  // outside it.
  postgresStore in_tx(**tx);
  ASSERT_TRUE(outbox_->Enqueue(ctx_, "ann@example.com", "Hi", "body", &in_tx).ok());
  tx->reset();  // destroyed without Close: rolled back
  // The row was never committed, so the pool sees nothing due.
  EXPECT_EQ(SendNext(), std::nullopt);
  EXPECT_TRUE(transport_.sent.empty());
}

TEST_F(OutboxTest, TwoWorkersNeverSendOneMessageTwice) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each round starts from an empty table and an empty send record.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mail_outbox").ok());
    {
      std::lock_guard<std::mutex> lock(transport_.mu);
      transport_.sent.clear();
    }
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(outbox_->Enqueue(ctx_, "u" + std::to_string(i) + "@example.com", "Hi", "b").ok());
    }
    // Two outboxes on one table stand for two replicas.
    Outbox other(*store_, transport_, clock_, OutboxOptions{});
    auto a = outbox_->StartWorker(ctx_);
    auto b = other.StartWorker(ctx_);
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    // Waits until no row is pending or a minute has passed. A message still pending after that
    // shows up below as a size mismatch.
    while (*outbox_->CountPending(ctx_) > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    a->Stop();
    b->Stop();
    std::vector<std::string> to;
    for (const auto& s : transport_.sent) to.push_back(s.to);
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to.size(), static_cast<size_t>(kMessages));
    // With 40 sends, distinct sorted addresses mean each message went out exactly once.
    EXPECT_EQ(std::adjacent_find(to.begin(), to.end()), to.end());
  }
}

}  // namespace
}  // namespace velmo::mail
