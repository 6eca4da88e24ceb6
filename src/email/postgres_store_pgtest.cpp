/*
 * Runs the PostgreSQL store against a seeded database. The tests cover one token consumed once
 * with every field read back, EndOpen limited to one identity and purpose, and invalid
 * presentations that leave the token open. They also cover four threads racing for one token and a
 * foreign-key failure on create. Each test starts from empty tables with one ownerless realm and
 * one identity.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "email/errors.hpp"
#include "email/postgres_store.hpp"

namespace velmo::email {
namespace {

using namespace std::chrono_literals;

// The database keeps microseconds; whole seconds read back equal.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));

class EmailStoreTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // When the tables cannot be set up, SetUp returns before the store and the seed rows exist.
    if (!SetUpEmptyTables()) return;
    store_ = std::make_unique<postgresStore>(pool());
    realm_ = NewOwnerlessRealm("Acme");
    identity_ = NewIdentity(realm_, "ann@example.com");
  }

  // Stores an open token created at kT0 and returns its hash.
  std::string Create(Purpose purpose, std::chrono::seconds lifetime = 1h) {
    // Hashing a new UUID gives each call its own token_hash, so one test can create several
    // tokens.
    Token t{.token_hash = Base64URLEncode(SHA256(NewUUID())),
            .realm_id = realm_,
            .identity_id = identity_,
            .purpose = purpose,
            .used_at = std::nullopt,
            .expires_at = kT0 + lifetime,
            .created_at = kT0};
    Status s = store_->Create(ctx_, t);
    EXPECT_TRUE(s.ok()) << s.text();
    return t.token_hash;
  }

  Context ctx_;
  std::unique_ptr<postgresStore> store_;
  std::string realm_;
  std::string identity_;
};

TEST_F(EmailStoreTest, ConsumeMarksAndReturnsTheRowOnce) {
  std::string hash = Create(Purpose::Reset);
  Result<Token> got = store_->Consume(ctx_, hash, Purpose::Reset, kT0 + 5min);
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(got->token_hash, hash);
  EXPECT_EQ(got->realm_id, realm_);
  EXPECT_EQ(got->identity_id, identity_);
  EXPECT_EQ(got->purpose, Purpose::Reset);
  // used_at is the now given to Consume, not the creation time.
  EXPECT_EQ(got->used_at, kT0 + 5min);
  EXPECT_EQ(got->expires_at, kT0 + 1h);
  EXPECT_EQ(got->created_at, kT0);

  // A second consume one minute later finds used_at set and fails.
  EXPECT_TRUE(Is(store_->Consume(ctx_, hash, Purpose::Reset, kT0 + 6min), ErrTokenInvalid));
}

// Once a password is set, every reset link of that identity mailed before stops working; its
// verification links and other identities' links are untouched.
TEST_F(EmailStoreTest, EndOpenEndsTheIdentitysTokensOfThatPurpose) {
  const std::string first = Create(Purpose::Reset), second = Create(Purpose::Reset);
  const std::string verification = Create(Purpose::Verification);
  const std::string other_identity = identity_;
  // identity_ is swapped so the Create helper stores one token for a second identity, then
  // restored.
  identity_ = NewIdentity(realm_, "bo@example.com");
  const std::string others = Create(Purpose::Reset);
  identity_ = other_identity;

  ASSERT_TRUE(store_->EndOpen(ctx_, identity_, Purpose::Reset, kT0 + 1min).ok());
  for (const std::string& hash : {first, second}) {
    EXPECT_TRUE(Is(store_->Consume(ctx_, hash, Purpose::Reset, kT0 + 2min), ErrTokenInvalid));
  }
  EXPECT_TRUE(store_->Consume(ctx_, verification, Purpose::Verification, kT0 + 2min).ok());
  EXPECT_TRUE(store_->Consume(ctx_, others, Purpose::Reset, kT0 + 2min).ok());
}

TEST_F(EmailStoreTest, InvalidTokensAreNotSpent) {
  struct Case {
    std::string name;
    Purpose issued;
    Purpose presented;
    TimePoint at;
  };
  const Case cases[] = {
      {"other purpose (verification as reset)", Purpose::Verification, Purpose::Reset, kT0},
      {"other purpose (reset as verification)", Purpose::Reset, Purpose::Verification, kT0},
      {"expiry equals now", Purpose::Verification, Purpose::Verification, kT0 + 1h},
      {"past expiry", Purpose::Verification, Purpose::Verification, kT0 + 2h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hash = Create(c.issued);
    // The "expiry equals now" case fails because the statement requires expires_at > now: kT0 + 1h
    // against an expiry of kT0 + 1h.
    EXPECT_TRUE(Is(store_->Consume(ctx_, hash, c.presented, c.at), ErrTokenInvalid));
    // Still open: it works once for its own purpose in time.
    EXPECT_TRUE(store_->Consume(ctx_, hash, c.issued, kT0 + 1s).ok());
  }
  // An unknown hash gives the same error as a spent or expired one.
  EXPECT_TRUE(
      Is(store_->Consume(ctx_, "no-such-hash", Purpose::Verification, kT0), ErrTokenInvalid));
}

TEST_F(EmailStoreTest, ConcurrentConsumersOnlyOneWins) {
  std::string hash = Create(Purpose::Verification);
  std::atomic<int> won{0};
  std::atomic<int> invalid{0};
  std::vector<std::thread> threads;
  // Each thread uses its own Context, and the single conditional UPDATE lets exactly one of them
  // mark the row, so the others get no rows.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      Result<Token> r = store_->Consume(Context(), hash, Purpose::Verification, kT0 + 1s);
      if (r.ok()) ++won;
      if (Is(r, ErrTokenInvalid)) ++invalid;
    });
  }
  for (auto& t : threads) t.join();
  // One winner and three ErrTokenInvalid account for all four threads; any other error would show
  // up as a missing count.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(invalid.load(), 3);
}

TEST_F(EmailStoreTest, CreateForUnknownIdentityFailsWithTheDatabaseError) {
  Token t{.token_hash = "h",
          .realm_id = realm_,
          .identity_id = NewUUID(),
          .purpose = Purpose::Verification,
          .used_at = std::nullopt,
          .expires_at = kT0 + 1h,
          .created_at = kT0};
  Status s = store_->Create(ctx_, t);
  EXPECT_FALSE(s.ok());
  // 23503 is the PostgreSQL SQLSTATE for a foreign key violation, passed up unchanged by Create.
  EXPECT_EQ(s.code(), "23503");
}

}  // namespace
}  // namespace velmo::email
