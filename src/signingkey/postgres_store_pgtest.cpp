#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "servicekit/db/testing/pgfixture.hpp"
#include "signingkey/errors.hpp"
#include "signingkey/postgres_store.hpp"

namespace velmo::signingkey {
namespace {

using std::chrono::minutes;

// Whole seconds: the database keeps microseconds.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));

class SigningKeyStoreTest : public db::testing::PgTest {
 protected:
  void SetUp() override {
    if (!SetUpEmptyTables()) return;
    store_ = std::make_unique<postgresStore>(pool());
  }
  static StoredKey key(Ring ring, std::string kid, TimePoint created) {
    // Bytes that are not text: sealed keys are binary.
    return StoredKey{ring, std::move(kid), State::kStaged, std::string("\x00\xff key", 6),
                     true, created,        std::nullopt,   std::nullopt};
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    auto rows = store_->List(Context());
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    if (!rows.ok()) return out;
    for (const StoredKey& k : *rows) {
      out.push_back(std::string(RingName(k.key_ring)) + " " + k.key_id + " " +
                    std::string(StateName(k.key_state)));
    }
    return out;
  }
  std::unique_ptr<postgresStore> store_;
};

TEST_F(SigningKeyStoreTest, RowsRoundTripOneCurrentAndOneStagedPerRing) {
  EXPECT_TRUE(store_->InsertCurrent(Context(), key(Ring::kAccess, "a1", kT0)).value());
  // A second first key (another server starting at the same moment) is not written.
  EXPECT_FALSE(store_->InsertCurrent(Context(), key(Ring::kAccess, "a2", kT0)).value());
  EXPECT_TRUE(store_->InsertCurrent(Context(), key(Ring::kWebhook, "w1", kT0)).value());
  ASSERT_TRUE(store_->InsertStaged(Context(), key(Ring::kAccess, "a3", kT0 + minutes(1))).ok());
  EXPECT_TRUE(Is(store_->InsertStaged(Context(), key(Ring::kAccess, "a4", kT0 + minutes(2))),
                 ErrAlreadyStaged));

  auto rows = store_->List(Context());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  const StoredKey& first = (*rows)[0];
  EXPECT_EQ(first.key_id, "a1");
  EXPECT_EQ(first.private_key, std::string("\x00\xff key", 6));
  EXPECT_TRUE(first.sealed);
  EXPECT_EQ(first.created, kT0);
  EXPECT_EQ(first.promoted, kT0);
  EXPECT_EQ(first.retired, std::nullopt);
  EXPECT_EQ(states(), (std::vector<std::string>{"access a1 current", "access a3 staged",
                                                "webhook w1 current"}));
}

TEST_F(SigningKeyStoreTest, AdvancePromotesDueKeysAndRemovesExpiredOnes) {
  ASSERT_TRUE(store_->InsertCurrent(Context(), key(Ring::kAccess, "a1", kT0)).ok());
  ASSERT_TRUE(store_->InsertCurrent(Context(), key(Ring::kWebhook, "w1", kT0)).ok());
  ASSERT_TRUE(store_->InsertStaged(Context(), key(Ring::kAccess, "a2", kT0 + minutes(1))).ok());
  ASSERT_TRUE(store_->InsertStaged(Context(), key(Ring::kWebhook, "w2", kT0 + minutes(5))).ok());

  // Only the access key was staged early enough.
  const TimePoint now = kT0 + minutes(61);
  EXPECT_EQ(store_->Advance(Context(), now, kT0 + minutes(2), kT0).value(), 2);
  EXPECT_EQ(states(), (std::vector<std::string>{"access a1 retired", "access a2 current",
                                                "webhook w1 current", "webhook w2 staged"}));
  auto rows = store_->List(Context()).value();
  EXPECT_EQ(rows[0].retired, now);
  EXPECT_EQ(rows[1].promoted, now);
  // Nothing more is due.
  EXPECT_EQ(store_->Advance(Context(), now, kT0 + minutes(2), kT0).value(), 0);
  // The retired key goes once its time is over.
  EXPECT_EQ(store_->Advance(Context(), now, kT0, now).value(), 0);
  EXPECT_EQ(states(), (std::vector<std::string>{"access a2 current", "webhook w1 current",
                                                "webhook w2 staged"}));
}

// Every server advances on its own schedule; a promotion happens once however many run it.
TEST_F(SigningKeyStoreTest, ConcurrentAdvancesPromoteOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(schema().ResetTables().ok());
    ASSERT_TRUE(store_->InsertCurrent(Context(), key(Ring::kAccess, "old", kT0)).ok());
    ASSERT_TRUE(store_->InsertStaged(Context(), key(Ring::kAccess, "new", kT0)).ok());
    std::atomic<int64_t> changed{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> servers;
    for (int i = 0; i < 4; ++i) {
      servers.emplace_back([&] {
        auto n = store_->Advance(Context(), kT0 + minutes(60), kT0 + minutes(1), kT0);
        n.ok() ? changed += *n : ++failed;
      });
    }
    for (auto& t : servers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(changed.load(), 2);
    EXPECT_EQ(states(), (std::vector<std::string>{"access new current", "access old retired"}));
  }
}

}  // namespace
}  // namespace velmo::signingkey
