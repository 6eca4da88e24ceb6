/*
 * Runs the admin commands against a real Postgres schema and reads the rows back with plain SQL to
 * check what they stored. The pool serves as the connection, and a low-cost bcrypt hasher is used.
 * Each test starts from empty tables, so the first console realm or account it makes is the only
 * one.
 */
#include <gtest/gtest.h>

#include "admin/admin.hpp"
#include "database/testing/seed.hpp"
#include "identity/errors.hpp"

namespace velmo::admin {
namespace {

class AdminTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    if (!SetUpEmptyTables()) return;
  }
  Context ctx_;
  identity::BcryptHasher hasher_{4, 1};  // cheap cost for tests
};

TEST_F(AdminTest, ConsoleRealmIsCreatedOnce) {
  auto first = CreateConsoleRealm(ctx_, pool(), "Console");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(first->created);
  auto again = CreateConsoleRealm(ctx_, pool(), "Other name");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->id, first->id);

  std::string name;
  // Both variables start opposite to the expected values, so the checks pass only if Scan
  // overwrites them; the NULL owner must turn "x" back into nullopt.
  bool registration = true;
  std::optional<std::string> owner = "x";
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_,
                            "SELECT name, registration_enabled, owner_identity_id FROM realm "
                            "WHERE id = $1",
                            {first->id})
                  .Scan(name, registration, owner)
                  .ok());
  EXPECT_EQ(name, "Console");
  EXPECT_FALSE(registration);  // nobody signs up as a console account on their own
  EXPECT_FALSE(owner.has_value());
}

TEST_F(AdminTest, ConsoleAccount) {
  // Before any console realm exists, an empty realm id has nothing to resolve to.
  EXPECT_TRUE(Is(CreateConsoleAccount(ctx_, pool(), hasher_, SystemClock(), "", "a@example.com",
                                      "secret phrase"),
                 ErrNoConsoleRealm));
  auto realm = CreateConsoleRealm(ctx_, pool(), "Console");
  ASSERT_TRUE(realm.ok());

  auto id = CreateConsoleAccount(ctx_, pool(), hasher_, SystemClock(), "", "a@example.com",
                                 "secret phrase");
  ASSERT_TRUE(id.ok()) << id.status().message();
  std::string realm_id, hash;
  bool verified = false;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_,
                            "SELECT realm_id, password_hash, email_verified FROM identity "
                            "WHERE id = $1",
                            {*id})
                  .Scan(realm_id, hash, verified)
                  .ok());
  EXPECT_EQ(realm_id, realm->id);
  EXPECT_TRUE(verified);
  // The stored form is a bcrypt string, not the plaintext.
  EXPECT_TRUE(hash.starts_with("$2b$"));
  EXPECT_TRUE(hasher_.Compare(hash, "secret phrase").ok());

  struct Case {
    const char* name;
    std::string realm, email, password;
    // Points at the package's constexpr errors, which Is compares against each result.
    const Error* want;
  } cases[] = {
      {"email taken", "", "a@example.com", "other phrase", &identity::ErrEmailTaken},
      {"email taken in other letter case", "", " A@Example.COM ", "other phrase",
       &identity::ErrEmailTaken},
      {"not an address", "", "a.example.com", "other phrase", &identity::ErrInvalidEmail},
      {"empty password", "", "b@example.com", "", &ErrEmptyPassword},
      {"short password", "", "b@example.com", "seven77", &identity::ErrPasswordPolicy},
      {"not a uuid", "console", "b@example.com", "pass phrase", &ErrNotConsoleRealm},
      {"unknown realm", "00000000-0000-4000-8000-000000000000", "b@example.com", "pass phrase",
       &ErrNotConsoleRealm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r =
        CreateConsoleAccount(ctx_, pool(), hasher_, SystemClock(), c.realm, c.email, c.password);
    EXPECT_TRUE(Is(r, *c.want)) << r.status().message();
  }

  // With a second console realm the command needs to be told which one.
  const std::string second = NewOwnerlessRealm("Second");
  // Stops here if making the second realm recorded a failure, since the checks below depend on it.
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(Is(CreateConsoleAccount(ctx_, pool(), hasher_, SystemClock(), "", "c@example.com",
                                      "pass phrase"),
                 ErrConsoleRealmAmbiguous));
  // Naming the realm explicitly resolves the ambiguity.
  EXPECT_TRUE(CreateConsoleAccount(ctx_, pool(), hasher_, SystemClock(), second, "c@example.com",
                                   "pass phrase")
                  .ok());
}

TEST_F(AdminTest, FirstConsoleAccountIsMadeOnce) {
  auto first = EnsureFirstConsoleAccount(ctx_, pool(), hasher_, SystemClock(), "admin@localhost");
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(first->created);
  EXPECT_EQ(first->email, "admin@localhost");
  // 12 random bytes make 16 unpadded base64url characters.
  EXPECT_EQ(first->password.size(), 16u);
  // The printed password signs in: it is the one hashed into the account.
  std::string hash;
  // Filtering by realm is enough because the realm was empty before, so it holds exactly this one
  // row.
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_, "SELECT password_hash FROM identity WHERE realm_id = $1",
                            {first->realm_id})
                  .Scan(hash)
                  .ok());
  EXPECT_TRUE(hasher_.Compare(hash, first->password).ok());

  auto again = EnsureFirstConsoleAccount(ctx_, pool(), hasher_, SystemClock(), "other@localhost");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  // On the no-op path FirstAccount carries no password.
  EXPECT_TRUE(again->password.empty());
  int64_t accounts = 0;
  // Counts identities in every realm, so the second email created nothing anywhere.
  ASSERT_TRUE(pool().QueryRow(ctx_, "SELECT count(*) FROM identity").Scan(accounts).ok());
  EXPECT_EQ(accounts, 1);
}

TEST_F(AdminTest, FirstConsoleAccountGoesIntoAnExistingEmptyConsoleRealm) {
  auto realm = CreateConsoleRealm(ctx_, pool(), "Console");
  ASSERT_TRUE(realm.ok());
  // The empty realm made above is reused, since no console account exists yet.
  auto first = EnsureFirstConsoleAccount(ctx_, pool(), hasher_, SystemClock(), "a@example.com");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->realm_id, realm->id);
  // Two starts never produce the same password.
  ASSERT_TRUE(schema().ResetTables().ok());
  auto other = EnsureFirstConsoleAccount(ctx_, pool(), hasher_, SystemClock(), "a@example.com");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->password, first->password);
}

}  // namespace
}  // namespace velmo::admin
