/*
 * Runs postgresStore against a live database through the seeding fixture, checking each method's
 * results and the errors it maps. SetUp gives every test two fresh realms. Tests that depend on
 * the exact set of rows in a realm make another realm of their own, so rows from other tests never
 * show up. Identities are created through the store itself, and reads compare all eight fields, so
 * a column out of place in any statement fails a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "identity/errors.hpp"
#include "identity/postgres_store.hpp"

namespace velmo::identity {
namespace {

using namespace std::chrono_literals;

// The database keeps microseconds; test times are whole seconds so they read back equal.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14));

class IdentityStoreTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // Returns before building the store when the fixture skipped the test or failed; gtest then
    // does not run the test body.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<postgresStore>(pool());
    // Two realms, so each test can check that rows of another realm stay invisible.
    realm_ = NewOwnerlessRealm("test");
    other_realm_ = NewOwnerlessRealm("test");
  }

  // Stores a fresh identity; fails the test when the insert fails.
  Identity Add(std::string_view realm_id, std::string_view email, TimePoint created = kT0) {
    Identity identity;
    identity.id = NewUUID();
    identity.realm_id = realm_id;
    identity.email = email;
    // Sixty characters shaped like a bcrypt hash; the store saves it as given, and other tests use
    // a one-letter hash.
    identity.password_hash = "$2b$10$" + std::string(53, 'x');
    identity.created_at = created;
    Status s = store_->Create(ctx_, identity);
    // EXPECT rather than ASSERT because an ASSERT cannot be used in a function that returns a
    // value; a failed insert still fails the test.
    EXPECT_TRUE(s.ok()) << s.text();
    return identity;
  }

  Context ctx_;
  std::unique_ptr<Store> store_;
  std::string realm_;
  std::string other_realm_;
};

// Compares every field, so a column bound out of order in any statement shows up as a mismatch.
void ExpectSame(const Identity& got, const Identity& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.realm_id, want.realm_id);
  EXPECT_EQ(got.email, want.email);
  EXPECT_EQ(got.password_hash, want.password_hash);
  EXPECT_EQ(got.email_verified, want.email_verified);
  EXPECT_EQ(got.disabled, want.disabled);
  EXPECT_EQ(got.full_name, want.full_name);
  EXPECT_EQ(got.created_at, want.created_at);
}

TEST_F(IdentityStoreTest, FreshIdentityReadsBackWithColumnDefaults) {
  Identity ada = Add(realm_, "ada@example.com");
  // Whatever the record says, the insert writes only id, realm, email, hash and time.
  Identity loud = ada;
  loud.id = NewUUID();
  loud.email = "loud@example.com";
  loud.email_verified = true;
  loud.disabled = true;
  loud.full_name = "Loud";
  // Create must succeed although the record sets every optional field; the loop below expects
  // those fields back at their defaults.
  ASSERT_TRUE(store_->Create(ctx_, loud).ok());

  for (const Identity& want : {ada, loud}) {
    SCOPED_TRACE(want.email);
    Identity expected = want;
    expected.email_verified = false;
    expected.disabled = false;
    expected.full_name = "";
    auto by_id = store_->GetByID(ctx_, want.id);
    ASSERT_TRUE(by_id.ok()) << by_id.status().text();
    ExpectSame(*by_id, expected);
    auto by_email = store_->GetByRealmEmail(ctx_, realm_, want.email);
    ASSERT_TRUE(by_email.ok());
    ExpectSame(*by_email, expected);
    auto in_realm = store_->GetInRealm(ctx_, realm_, want.id);
    ASSERT_TRUE(in_realm.ok());
    ExpectSame(*in_realm, expected);
  }
}

TEST_F(IdentityStoreTest, IdentityOfAnotherRealmIsNotFound) {
  Identity ada = Add(realm_, "ada@example.com");
  const std::string& other = other_realm_;
  struct Case {
    const char* name;
    std::function<Status()> run;
  };
  // Every call names the other realm, so each must behave as though ada did not exist, updates and
  // delete included.
  const Case cases[] = {
      {"GetInRealm", [&] { return store_->GetInRealm(ctx_, other, ada.id).status(); }},
      {"GetByRealmEmail", [&] { return store_->GetByRealmEmail(ctx_, other, ada.email).status(); }},
      {"UpdateEmail",
       [&] { return store_->UpdateEmail(ctx_, other, ada.id, "x@example.com").status(); }},
      {"SetDisabled", [&] { return store_->SetDisabled(ctx_, other, ada.id, true).status(); }},
      {"UpdatePassword", [&] { return store_->UpdatePassword(ctx_, other, ada.id, "h").status(); }},
      {"UpdateFullName",
       [&] { return store_->UpdateFullName(ctx_, other, ada.id, "Eve").status(); }},
      {"SetEmailVerified", [&] { return store_->SetEmailVerified(ctx_, other, ada.id).status(); }},
      {"Delete", [&] { return store_->Delete(ctx_, other, ada.id); }},
      {"GetByID of a missing id", [&] { return store_->GetByID(ctx_, NewUUID()).status(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.run();
    EXPECT_TRUE(Is(s, ErrNotFound)) << s.text();
  }
  // Proves that none of the writes above touched the row.
  auto unchanged = store_->GetByID(ctx_, ada.id);
  ASSERT_TRUE(unchanged.ok());
  ExpectSame(*unchanged, ada);
}

TEST_F(IdentityStoreTest, EmailIsUniquePerRealmWhateverItsLetterCase) {
  Identity ada = Add(realm_, "Ada@Example.com");

  Identity dup = ada;
  dup.id = NewUUID();
  dup.realm_id = other_realm_;
  // Uniqueness is per realm, so the same address in the second realm is accepted.
  EXPECT_TRUE(store_->Create(ctx_, dup).ok()) << "same address, other realm";
  for (const char* email : {"Ada@Example.com", "ada@example.com", "ADA@EXAMPLE.COM"}) {
    SCOPED_TRACE(email);
    dup.id = NewUUID();
    dup.realm_id = realm_;
    dup.email = email;
    EXPECT_TRUE(Is(store_->Create(ctx_, dup), ErrEmailTaken));
    // Found in any case, and read back as it was first given.
    auto found = store_->GetByRealmEmail(ctx_, realm_, email);
    ASSERT_TRUE(found.ok()) << found.status().text();
    ExpectSame(*found, ada);
  }
  // A prefix of the address does not match: the lookup tests equality, not containment.
  EXPECT_TRUE(Is(store_->GetByRealmEmail(ctx_, realm_, "ada@example.co"), ErrNotFound));
}

TEST_F(IdentityStoreTest, UpdateEmail) {
  Identity ada = Add(realm_, "ada@example.com");
  Identity bob = Add(realm_, "bob@example.com");
  // Verified first, so the later steps show when the flag survives and when it is cleared.
  ASSERT_TRUE(store_->SetEmailVerified(ctx_, realm_, ada.id).ok());

  EXPECT_TRUE(Is(store_->UpdateEmail(ctx_, realm_, ada.id, "bob@example.com"), ErrEmailTaken));
  auto still = store_->GetByID(ctx_, ada.id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->email, "ada@example.com");

  auto same = store_->UpdateEmail(ctx_, realm_, ada.id, "ada@example.com");
  ASSERT_TRUE(same.ok()) << "its own current address";
  EXPECT_TRUE(same->email_verified) << "an unchanged address stays verified";
  // Another identity's address in other letter case is still taken.
  EXPECT_TRUE(Is(store_->UpdateEmail(ctx_, realm_, ada.id, "Bob@Example.COM"), ErrEmailTaken));
  auto recased = store_->UpdateEmail(ctx_, realm_, ada.id, "ADA@example.com");
  ASSERT_TRUE(recased.ok()) << "its own address in other letter case";
  EXPECT_EQ(recased->email, "ADA@example.com");

  // Nobody has proven control of the new address yet.
  auto moved = store_->UpdateEmail(ctx_, realm_, ada.id, "lovelace@example.com");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->email, "lovelace@example.com");
  EXPECT_FALSE(moved->email_verified);
  EXPECT_FALSE(store_->GetByID(ctx_, ada.id)->email_verified);
  EXPECT_EQ(moved->id, ada.id);
  EXPECT_EQ(store_->GetByID(ctx_, bob.id)->email, "bob@example.com");
}

TEST_F(IdentityStoreTest, SingleColumnUpdatesReturnTheUpdatedRow) {
  Identity ada = Add(realm_, "ada@example.com");

  auto disabled = store_->SetDisabled(ctx_, realm_, ada.id, true);
  ASSERT_TRUE(disabled.ok());
  EXPECT_TRUE(disabled->disabled);
  auto hashed = store_->UpdatePassword(ctx_, realm_, ada.id, "new-hash");
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed->password_hash, "new-hash");
  // Each update returns the whole row, so the earlier disable shows in the password update's
  // result.
  EXPECT_TRUE(hashed->disabled);
  auto named = store_->UpdateFullName(ctx_, realm_, ada.id, "Ada Lovelace");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->full_name, "Ada Lovelace");
  // Run twice, since a second verification of a row that is already verified must still find the
  // row.
  for (int i = 0; i < 2; ++i) {
    auto verified = store_->SetEmailVerified(ctx_, realm_, ada.id);
    ASSERT_TRUE(verified.ok()) << "attempt " << i;
    EXPECT_TRUE(verified->email_verified);
  }
  auto enabled = store_->SetDisabled(ctx_, realm_, ada.id, false);
  ASSERT_TRUE(enabled.ok());
  EXPECT_FALSE(enabled->disabled);
  EXPECT_EQ(enabled->full_name, "Ada Lovelace");
  EXPECT_EQ(enabled->created_at, kT0);
}

TEST_F(IdentityStoreTest, ListByRealmIsOldestFirst) {
  // A realm of its own, so only the rows added here are listed.
  std::string realm = NewOwnerlessRealm("test");
  auto empty = store_->ListByRealm(ctx_, realm);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // Added out of time order, so the expected order can only come from created_at.
  Identity second = Add(realm, "b@example.com", kT0 + 2s);
  Identity third = Add(realm, "c@example.com", kT0 + 3s);
  Identity first = Add(realm, "a@example.com", kT0 + 1s);
  Add(other_realm_, "other@example.com", kT0);

  auto list = store_->ListByRealm(ctx_, realm);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& i : *list) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{first.id, second.id, third.id}));
}

TEST_F(IdentityStoreTest, SearchByRealmMatchesPagesAndCounts) {
  std::string realm = NewOwnerlessRealm("test");
  // Two identities share a creation time, so the id decides their order.
  Identity b = Add(realm, "Bob@Example.com", kT0 + 2s);
  Identity carol = Add(realm, "carol@example.org", kT0 + 2s);
  Identity a = Add(realm, "ada@example.com", kT0 + 1s);
  Identity pct = Add(realm, "100%_sure@example.net", kT0 + 3s);
  // Contains "bob" but lives in the other realm, so no case may return it.
  Add(other_realm_, "bob@example.com", kT0);
  std::vector<std::string> tied = {b.id, carol.id};
  // The test takes the sorted id strings as the order in which the query returns the two rows with
  // equal created_at.
  std::sort(tied.begin(), tied.end());

  auto ids = [](const Page& page) {
    std::vector<std::string> out;
    for (const auto& i : page.identities) out.push_back(i.id);
    return out;
  };
  struct Case {
    const char* name;
    PageQuery query;
    std::vector<std::string> want;
    bool more;
    int64_t total;
  };
  // "after a tie" keeps only rows strictly after (kT0+2s, tied[0]): tied[1], at the same time with
  // a larger id, then pct. Total stays 4 because the count ignores the cursor. "%_" matches only
  // pct because the search is literal.
  const Case cases[] = {
      {"everything", {"", 50, std::nullopt}, {a.id, tied[0], tied[1], pct.id}, false, 4},
      {"first page", {"", 2, std::nullopt}, {a.id, tied[0]}, true, 4},
      {"after a tie", {"", 2, PagePosition{kT0 + 2s, tied[0]}}, {tied[1], pct.id}, false, 4},
      {"exactly the rest", {"", 1, PagePosition{kT0 + 2s, tied[1]}}, {pct.id}, false, 4},
      {"any letter case", {"EXAMPLE.COM", 50, std::nullopt}, {a.id, b.id}, false, 2},
      {"wildcards are plain", {"%_", 50, std::nullopt}, {pct.id}, false, 1},
      {"nothing matches", {"zed", 50, std::nullopt}, {}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store_->SearchByRealm(ctx_, realm, c.query);
    ASSERT_TRUE(page.ok()) << page.status().text();
    EXPECT_EQ(ids(*page), c.want);
    EXPECT_EQ(page->more, c.more);
    EXPECT_EQ(page->total, c.total);
  }
}

TEST_F(IdentityStoreTest, Delete) {
  Identity owner = Add(realm_, "owner@example.com");
  Identity ada = Add(realm_, "ada@example.com");
  std::string owned;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_,
                            "INSERT INTO realm (name, owner_identity_id) VALUES ('owned', $1) "
                            "RETURNING id",
                            {owner.id})
                  .Scan(owned)
                  .ok());

  // A random id matches no row, so zero rows affected gives ErrNotFound.
  EXPECT_TRUE(Is(store_->Delete(ctx_, realm_, NewUUID()), ErrNotFound));
  // The realm row inserted above refers to owner, so the delete hits a foreign key and leaves the
  // owner in place.
  EXPECT_TRUE(Is(store_->Delete(ctx_, realm_, owner.id), ErrOwnsRealms));
  EXPECT_TRUE(store_->GetByID(ctx_, owner.id).ok()) << "the owner survives";

  EXPECT_TRUE(store_->Delete(ctx_, realm_, ada.id).ok());
  EXPECT_TRUE(Is(store_->GetByID(ctx_, ada.id), ErrNotFound));
  // A repeat delete finds nothing left.
  EXPECT_TRUE(Is(store_->Delete(ctx_, realm_, ada.id), ErrNotFound));
}

TEST_F(IdentityStoreTest, OtherDatabaseErrorsPassThrough) {
  // An id that is not a UUID is refused by the database, not reported as a missing row.
  Status s = store_->GetByID(ctx_, "not-a-uuid").status();
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(Is(s, ErrNotFound));
  EXPECT_EQ(s.code(), "22P02");
  // A realm that does not exist violates a foreign key on insert; that is not ErrEmailTaken.
  Identity orphan;
  orphan.id = NewUUID();
  // A fresh UUID names no realm, so the insert breaks the realm foreign key.
  orphan.realm_id = NewUUID();
  orphan.email = "orphan@example.com";
  orphan.password_hash = "h";
  orphan.created_at = kT0;
  Status fk = store_->Create(ctx_, orphan);
  // Create translates only unique violations, so the foreign-key code reaches the caller
  // unchanged.
  EXPECT_EQ(fk.code(), "23503");
  EXPECT_FALSE(Is(fk, ErrEmailTaken));
  EXPECT_FALSE(Is(fk, ErrOwnsRealms));
}

TEST_F(IdentityStoreTest, ConcurrentInsertsOfOneAddressLetExactlyOneWin) {
  constexpr int kThreads = 4;
  // The latch holds every thread until all four are ready, so the inserts overlap.
  std::latch start(kThreads);
  std::atomic<int> created{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Identity identity;
      identity.id = NewUUID();
      identity.realm_id = realm_;
      identity.email = "race@example.com";
      identity.password_hash = "h";
      identity.created_at = kT0;
      start.arrive_and_wait();
      Status s = store_->Create(ctx_, identity);
      if (s.ok()) ++created;
      if (Is(s, ErrEmailTaken)) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  // The database lets one insert through, and the other three come back as ErrEmailTaken.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(taken.load(), kThreads - 1);
}

}  // namespace
}  // namespace velmo::identity
