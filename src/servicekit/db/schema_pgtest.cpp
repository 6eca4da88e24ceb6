// The schema's keys, defaults, uniqueness and deletion rules, as the stores rely on them.
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.hpp"
#include "servicekit/db/connection.hpp"
#include "servicekit/db/testing/pgfixture.hpp"

namespace velmo::db {
namespace {

using namespace std::chrono_literals;

class SchemaTest : public testing::PgTest {
 protected:
  // The database generates the realm id, returned through RETURNING. On failure it records a
  // non-fatal failure and returns an empty string.
  std::string realm(const std::optional<std::string>& owner = std::nullopt) {
    std::string id;
    Status s = pool()
                   .QueryRow(ctx_,
                             "INSERT INTO realm (name, owner_identity_id) VALUES ($1, $2) "
                             "RETURNING id",
                             {"r", owner})
                   .Scan(id);
    EXPECT_TRUE(s.ok()) << s.message();
    return id;
  }
  // The id is generated on the client. VELMO_ASSIGN_OR_RETURN passes an insert error back, so
  // callers can inspect its SQLSTATE, as the duplicate-email test does.
  velmo::Result<std::string> identity(const std::string& realm_id, const std::string& email) {
    std::string id = NewUUID();
    VELMO_ASSIGN_OR_RETURN(
        auto r, pool().Exec(ctx_,
                            "INSERT INTO identity (id, realm_id, email, password_hash, created_at) "
                            "VALUES ($1, $2, $3, $4, $5)",
                            {id, realm_id, email, "$2b$10$hash", SystemClock().Now()}));
    return id;
  }
  // The app gets an empty redirect_uris array, and owner must be an existing identity.
  std::string app(const std::string& realm_id, const std::string& owner) {
    std::string id = NewUUID();
    auto r =
        pool().Exec(ctx_,
                    "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris, "
                    "created_at) VALUES ($1, $2, $3, $4, $5, $6)",
                    {id, realm_id, owner, "app", std::vector<std::string>{}, SystemClock().Now()});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return id;
  }
  Status apiKey(const std::string& app_id, const std::string& hash) {
    return pool()
        .Exec(ctx_, "INSERT INTO api_key (app_id, hash, label) VALUES ($1, $2, $3)",
              {app_id, hash, "Admin"})
        .status();
  }
  // An app_id of nullopt makes a session not tied to any app. user_agent and ip are bound as NULL,
  // and both expiries lie one hour ahead.
  Status refreshToken(const std::string& identity_id, const std::optional<std::string>& app_id,
                      const std::string& hash) {
    const TimePoint later = SystemClock().Now() + 1h;
    return pool()
        .Exec(ctx_,
              "INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash, "
              "user_agent, ip, expires_at, family_expires_at) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
              {NewUUID(), identity_id, app_id, hash, std::nullopt, std::nullopt, later, later})
        .status();
  }
  // The code expires 60 seconds after creation and names a fixed redirect URI.
  Status code(const std::string& app_id, const std::string& realm_id,
              const std::string& identity_id, const std::string& hash) {
    const TimePoint now = SystemClock().Now();
    return pool()
        .Exec(ctx_,
              "INSERT INTO authorization_codes (code_hash, app_id, realm_id, identity_id, "
              "redirect_uri, expires_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7)",
              {hash, app_id, realm_id, identity_id, "https://app/cb", now + 60s, now})
        .status();
  }
  // A "verification" token expiring 24 hours after creation.
  Status emailToken(const std::string& realm_id, const std::string& identity_id,
                    const std::string& hash) {
    const TimePoint now = SystemClock().Now();
    return pool()
        .Exec(ctx_,
              "INSERT INTO email_tokens (token_hash, realm_id, identity_id, purpose, expires_at, "
              "created_at) VALUES ($1, $2, $3, $4, $5, $6)",
              {hash, realm_id, identity_id, "verification", now + 24h, now})
        .status();
  }
  // Inserts a delivery with zero attempts. When delivered is given, a second statement sets
  // delivered_at, so tests can make both pending and delivered rows. The first error stops the
  // helper and is returned.
  Status delivery(const std::string& realm_id, const Bytes& payload,
                  std::optional<TimePoint> delivered = std::nullopt) {
    const TimePoint now = SystemClock().Now();
    std::string id = NewUUID();
    auto r = pool().Exec(
        ctx_,
        "INSERT INTO webhook_deliveries (id, event_id, event_type, realm_id, url, "
        "payload, attempts, next_attempt_at, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        {id, NewUUID(), "identity.registered", realm_id, "https://hook", payload, 0, now, now});
    if (!r.ok() || !delivered) return r.status();
    return pool()
        .Exec(ctx_, "UPDATE webhook_deliveries SET delivered_at = $2 WHERE id = $1",
              {id, *delivered})
        .status();
  }
  // Returns -1 when the query fails.
  int64_t count(std::string_view sql, std::initializer_list<Param> params) {
    int64_t n = -1;
    Status s = pool().QueryRow(ctx_, sql, params).Scan(n);
    EXPECT_TRUE(s.ok()) << s.message();
    return n;
  }
  // Returns "" on success and the SQLSTATE otherwise, so each delete is checked against its
  // expected outcome in one EXPECT_EQ.
  std::string del(std::string_view sql, const std::string& id) {
    auto r = pool().Exec(ctx_, sql, {id});
    return r.ok() ? "" : r.status().code();
  }

  // A console account owning a realm with one app and one end user: the usual shape.
  struct tenant {
    std::string owner, realm, user, app;
  };
  // The owner is an identity in a separate realm without an owner, and it then owns t.realm. The
  // user lives in t.realm, and the app belongs to t.realm with the owner as its owner. A failed
  // step leaves an empty string, which callers catch with HasFailure.
  tenant makeTenant() {
    tenant t;
    auto owner = identity(realm(), "owner@example.com");
    EXPECT_TRUE(owner.ok());
    t.owner = owner.ok() ? *owner : "";
    t.realm = realm(t.owner);
    auto user = identity(t.realm, "user@example.com");
    EXPECT_TRUE(user.ok());
    t.user = user.ok() ? *user : "";
    t.app = app(t.realm, t.owner);
    return t;
  }

  Context ctx_;
};

TEST_F(SchemaTest, NewRowsTakeTheColumnDefaults) {
  // Runs inside one transaction, where now() returns the transaction's start time, so the
  // created_at default must equal it exactly.
  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  std::string id;
  ASSERT_TRUE((*tx)
                  ->QueryRow(ctx_,
                             "INSERT INTO realm (name, owner_identity_id) VALUES ($1, $2) "
                             "RETURNING id",
                             {"r", std::nullopt})
                  .Scan(id)
                  .ok());
  bool enabled = false;
  TimePoint created, now;
  // Pre-filled, so nullopt after the scan proves the NULL was read.
  std::optional<std::string> owner = "x";
  ASSERT_TRUE((*tx)
                  ->QueryRow(ctx_,
                             "SELECT registration_enabled, created_at, now(), owner_identity_id "
                             "FROM realm WHERE id = $1",
                             {id})
                  .Scan(enabled, created, now, owner)
                  .ok());
  (*tx)->Close();
  EXPECT_TRUE(IsUUID(id)) << id;
  EXPECT_TRUE(enabled);
  EXPECT_EQ(created, now);
  EXPECT_FALSE(owner.has_value());

  auto ident = identity(id, "a@example.com");
  ASSERT_TRUE(ident.ok());
  // Pre-set to the opposite of the expected defaults.
  bool verified = true, disabled = true;
  std::string full_name = "x";
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_,
                            "SELECT email_verified, disabled, full_name FROM identity "
                            "WHERE id = $1",
                            {*ident})
                  .Scan(verified, disabled, full_name)
                  .ok());
  EXPECT_FALSE(verified);
  EXPECT_FALSE(disabled);
  EXPECT_EQ(full_name, "");
}

TEST_F(SchemaTest, EmailIsUniquePerRealm) {
  const std::string r1 = realm(), r2 = realm();
  ASSERT_TRUE(identity(r1, "same@example.com").ok());
  auto dup = identity(r1, "same@example.com");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.status().code(), "23505");
  // The same email is accepted in a different realm.
  EXPECT_TRUE(identity(r2, "same@example.com").ok());
  // Changing an email onto a taken one is the same violation.
  auto other = identity(r1, "other@example.com");
  ASSERT_TRUE(other.ok());
  // Moving an email onto one already taken in the same realm fails the same way.
  auto r = pool().Exec(ctx_, "UPDATE identity SET email = $2 WHERE id = $1",
                       {*other, "same@example.com"});
  EXPECT_EQ(r.status().code(), "23505");
}

TEST_F(SchemaTest, HashesAreUnique) {
  const tenant t = makeTenant();
  // Stops here when makeTenant recorded failures, since its ids would be empty.
  ASSERT_FALSE(HasFailure());
  const std::string &a = t.app, &r = t.realm;
  struct Case {
    const char* name;
    std::function<Status()> insert;
  } cases[] = {
      {"api_key.hash", [&] { return apiKey(a, "h1"); }},
      {"refresh_tokens.token_hash", [&] { return refreshToken(t.user, a, "h1"); }},
      {"authorization_codes.code_hash", [&] { return code(a, r, t.user, "h1"); }},
      {"email_tokens.token_hash", [&] { return emailToken(r, t.user, "h1"); }},
  };
  // Each case inserts the same hash twice into its own table: the first succeeds and the second
  // gets 23505. Because the tables differ, the shared "h1" never collides across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status first = c.insert();
    ASSERT_TRUE(first.ok()) << first.message();
    EXPECT_EQ(c.insert().code(), "23505");
  }
}

TEST_F(SchemaTest, DeletingAnIdentity) {
  const tenant t = makeTenant();
  ASSERT_FALSE(HasFailure());
  const std::string &a = t.app, &r = t.realm;
  ASSERT_TRUE(refreshToken(t.user, a, "rt-app").ok());
  ASSERT_TRUE(refreshToken(t.user, std::nullopt, "rt-console").ok());
  ASSERT_TRUE(code(a, r, t.user, "code").ok());
  ASSERT_TRUE(emailToken(r, t.user, "never-used").ok());

  // A freshly registered identity with sessions, codes and an unused token goes with all of them.
  EXPECT_EQ(del("DELETE FROM identity WHERE id = $1", t.user), "");
  EXPECT_EQ(count("SELECT count(*) FROM refresh_tokens WHERE identity_id = $1", {t.user}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM authorization_codes WHERE identity_id = $1", {t.user}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM email_tokens WHERE identity_id = $1", {t.user}), 0);

  // An identity that owns a realm is refused until the realm (and its app) are gone.
  EXPECT_EQ(del("DELETE FROM identity WHERE id = $1", t.owner), "23503");
  EXPECT_EQ(del("DELETE FROM app WHERE id = $1", a), "");
  EXPECT_EQ(del("DELETE FROM realm WHERE id = $1", r), "");
  EXPECT_EQ(del("DELETE FROM identity WHERE id = $1", t.owner), "");
}

TEST_F(SchemaTest, DeletingAnApp) {
  const tenant t = makeTenant();
  ASSERT_FALSE(HasFailure());
  const std::string &a = t.app, &r = t.realm;
  ASSERT_TRUE(apiKey(a, "key-1").ok());
  ASSERT_TRUE(apiKey(a, "key-2").ok());
  ASSERT_TRUE(refreshToken(t.user, a, "rt").ok());
  ASSERT_TRUE(code(a, r, t.user, "code").ok());

  // Sessions and codes of the app never refuse the delete; they go with it, like its keys.
  EXPECT_EQ(del("DELETE FROM app WHERE id = $1", a), "");
  EXPECT_EQ(count("SELECT count(*) FROM api_key WHERE app_id = $1", {a}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM refresh_tokens WHERE app_id = $1", {a}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM authorization_codes WHERE app_id = $1", {a}), 0);
  // The realm and its user remain.
  EXPECT_EQ(count("SELECT count(*) FROM realm WHERE id = $1", {r}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM identity WHERE realm_id = $1", {r}), 1);
}

TEST_F(SchemaTest, DeletingARealm) {
  const tenant t = makeTenant();
  ASSERT_FALSE(HasFailure());
  const std::string &a = t.app, &r = t.realm;
  ASSERT_TRUE(refreshToken(t.user, std::nullopt, "rt").ok());
  ASSERT_TRUE(emailToken(r, t.user, "et").ok());
  // One pending delivery and one delivered.
  ASSERT_TRUE(delivery(r, Bytes{"{}"}).ok());
  ASSERT_TRUE(delivery(r, Bytes{"{}"}, SystemClock().Now()).ok());

  // The realm is refused while its app exists. Once the app is gone, deleting the realm removes
  // its identities, their sessions, its email tokens and its deliveries.
  EXPECT_EQ(del("DELETE FROM realm WHERE id = $1", r), "23503");
  EXPECT_EQ(del("DELETE FROM app WHERE id = $1", a), "");
  EXPECT_EQ(del("DELETE FROM realm WHERE id = $1", r), "");
  EXPECT_EQ(count("SELECT count(*) FROM identity WHERE realm_id = $1", {r}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM refresh_tokens WHERE identity_id = $1", {t.user}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM email_tokens WHERE realm_id = $1", {r}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM webhook_deliveries WHERE realm_id = $1", {r}), 0);
  // The owner lives in another realm and stays.
  EXPECT_EQ(count("SELECT count(*) FROM identity WHERE id = $1", {t.owner}), 1);
}

TEST_F(SchemaTest, DeliveryPayloadReadsBackByteForByte) {
  const std::string r = realm();
  // The length is given explicitly because the literal contains a zero byte, where construction
  // from a bare char pointer would stop.
  const Bytes payload{std::string("{\"z\":1,\"a\":\"\xff\x00\xfe\"}", 18)};
  ASSERT_TRUE(delivery(r, payload).ok());
  Bytes got;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_, "SELECT payload FROM webhook_deliveries WHERE realm_id = $1", {r})
                  .Scan(got)
                  .ok());
  EXPECT_EQ(got, payload);
}

TEST_F(SchemaTest, MalformedIdentifierIsADatabaseError) {
  // id is a uuid column, so the server rejects the text itself with 22P02.
  auto r = pool().Exec(ctx_, "DELETE FROM identity WHERE id = $1", {"not-a-uuid"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), "22P02");
}

}  // namespace
}  // namespace velmo::db
