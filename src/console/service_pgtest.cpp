// Administration through the real stores: ownership, realm scoping and what each operation
// leaves in the database.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "console/service.hpp"
#include "database/testing/seed.hpp"
#include "identity/errors.hpp"
#include "identity/postgres_store.hpp"
#include "registry/errors.hpp"
#include "registry/postgres_store.hpp"
#include "registry/service.hpp"
#include "session/postgres_session_store.hpp"

namespace velmo::console {
namespace {

// Self-registration is off in every realm here: administration must not care. Mails are
// counted (none may go out) and deletion events recorded.
class closedRealms final : public identity::Realms,
                           public identity::Notifier,
                           public identity::Events,
                           public IdentityEvents,
                           public email::ResetLinks {
 public:
  // Answers false for every realm, yet the tests below still expect CreateIdentity through
  // administration to succeed.
  Result<bool> RegistrationEnabled(const Context&, std::string_view) override { return false; }
  Status SendVerification(const Context&, std::string_view, std::string_view,
                          std::string_view) override {
    // Each verification mail is counted; LifeOfAnIdentity expects the count to stay at zero after
    // two administrative creations.
    ++mails;
    return OkStatus();
  }
  // Counted together with verification mails in the same field.
  void SendAccountExists(const Context&, std::string_view, std::string_view) override { ++mails; }
  Status IdentityRegistered(const Context&, std::string_view, std::string_view,
                            std::string_view) override {
    return OkStatus();
  }
  Status IdentityDeleted(const Context&, std::string_view realm_id, std::string_view identity_id,
                         std::string_view email) override {
    // Joined with single spaces so a test can compare a whole event with one string, e.g. realm,
    // identity id and "ada@new".
    deleted.push_back(std::string(realm_id) + " " + std::string(identity_id) + " " +
                      std::string(email));
    return OkStatus();
  }
  Status SessionsRevoked(const Context&, std::string_view realm_id, std::string_view identity_id,
                         std::string_view reason) override {
    // Same format as deletions with the reason last, e.g. realm, identity id and
    // "identity_disabled".
    revoked.push_back(std::string(realm_id) + " " + std::string(identity_id) + " " +
                      std::string(reason));
    return OkStatus();
  }
  Status EndResetLinks(const Context&, std::string_view identity_id) override {
    // Only the identity id is recorded; after a password reset LifeOfAnIdentity expects exactly
    // one entry, for ada.
    links_ended.push_back(std::string(identity_id));
    return OkStatus();
  }
  int mails = 0;
  std::vector<std::string> links_ended;
  std::vector<std::string> deleted;
  std::vector<std::string> revoked;
};

// Resent verification mails, counted.
class countedVerifications final : public email::VerificationSender {
 public:
  // Counts each call whatever its arguments.
  Status SendVerification(const Context&, std::string_view, std::string_view, std::string_view,
                          std::string_view) override {
    ++sent;
    return OkStatus();
  }
  int sent = 0;
};

// Builds the Postgres-backed app, identity and session stores and services on one pool, and wires
// AdminService on top of them, so each test checks rows that are really written.
class AdminServicePgTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // Stops before anything is built when the tables cannot be emptied; the services below are
    // only built on a fresh database.
    if (!SetUpEmptyTables()) return;
    app_store_ = registry::NewPostgresAppStore(pool());
    apps_ = std::make_unique<registry::AppService>(*app_store_, SystemClock());
    identity_store_ = identity::NewPostgresStore(pool());
    // The same realms_ object fills three collaborator slots, so whatever the identity service
    // reports to them lands in its counters and vectors.
    identities_ = std::make_unique<identity::Service>(*identity_store_, realms_, realms_, realms_,
                                                      SystemClock(), hasher_);
    session_store_ = std::make_unique<session::postgresSessionStore>(pool());
    sessions_ = std::make_unique<session::SessionService>(*session_store_);
    // realms_ again fills two slots, so the events and ended reset links that AdminService
    // produces are recorded in the same object the identity service writes to.
    admin_ = std::make_unique<AdminService>(*apps_, *identities_, *sessions_, realms_, realms_,
                                            verifications_);

    // Both owners live in the same ownerless realm, so they differ only in which apps they own.
    const std::string console_realm = NewOwnerlessRealm();
    owner_ = NewIdentity(console_realm, "owner@example.com");
    other_owner_ = NewIdentity(console_realm, "other@example.com");
  }

  registry::App NewApp(const std::string& owner) {
    // A fresh UUID in the name gives each call a distinct app name within one test.
    Result<registry::CreatedApp> created = apps_->CreateApp(ctx_, owner, "shop " + NewUUID());
    EXPECT_TRUE(created.ok()) << created.status().text();
    return created->app;
  }
  // A refresh token of the identity: a console session without an app, or an app session.
  void AddSession(const std::string& identity_id, const std::optional<std::string>& app_id) {
    // Writes the row directly, with a new family id and a random 32-byte hash, valid for a day and
    // its family for thirty days, so each call adds exactly one live row.
    Status s = pool()
                   .Exec(ctx_,
                         "INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash,"
                         " expires_at, family_expires_at) VALUES ($1, $2, $3, $4,"
                         " now() + interval '1 day', now() + interval '30 days')",
                         {NewUUID(), identity_id, app_id, Base64URLEncode(RandomBytes(32))})
                   .status();
    ASSERT_TRUE(s.ok()) << s.text();
  }
  int64_t Sessions(const std::string& identity_id) {
    // Stays -1 when the query fails, so a failed count never matches an expected 0 or 1.
    int64_t n = -1;
    EXPECT_TRUE(pool()
                    .QueryRow(ctx_, "SELECT count(*) FROM refresh_tokens WHERE identity_id = $1",
                              {identity_id})
                    .Scan(n)
                    .ok());
    return n;
  }

  Context ctx_;
  identity::BcryptHasher hasher_{4};
  closedRealms realms_;
  countedVerifications verifications_;
  std::string owner_, other_owner_;
  std::unique_ptr<registry::AppStore> app_store_;
  std::unique_ptr<registry::AppService> apps_;
  std::unique_ptr<identity::Store> identity_store_;
  std::unique_ptr<identity::Service> identities_;
  std::unique_ptr<session::postgresSessionStore> session_store_;
  std::unique_ptr<session::SessionService> sessions_;
  std::unique_ptr<AdminService> admin_;
};

// Three pairs of owner and app that must not reach ada: the first two fail the app check with
// registry::ErrNotFound; the owner's other app passes that check, but ada is not in its realm, so
// the identity lookup gives identity::ErrNotFound.
TEST_F(AdminServicePgTest, ForeignAppsAndOtherRealmsAreNotFound) {
  const registry::App shop = NewApp(owner_);
  const registry::App other_shop = NewApp(owner_);
  Result<identity::Identity> ada =
      admin_->CreateIdentity(ctx_, owner_, shop.id, "ada@x", "pass phrase");
  ASSERT_TRUE(ada.ok()) << ada.status().text();

  const struct {
    std::string name;
    std::string owner, app;
    const Error* want;
  } cases[] = {
      {"another owner's app", other_owner_, shop.id, &registry::ErrNotFound},
      {"an app that does not exist", owner_, NewUUID(), &registry::ErrNotFound},
      {"the owner's other app", owner_, other_shop.id, &identity::ErrNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All five mutations are tried against ada for each case, and every one must fail with that
    // case's error.
    const Status results[] = {
        admin_->SetEmail(ctx_, c.owner, c.app, ada->id, "eve@x").status(),
        admin_->SetDisabled(ctx_, c.owner, c.app, ada->id, true).status(),
        admin_->ResetPassword(ctx_, c.owner, c.app, ada->id, "pass-word-2"),
        admin_->RevokeSessions(ctx_, c.owner, c.app, ada->id),
        admin_->DeleteIdentity(ctx_, c.owner, c.app, ada->id),
    };
    for (const Status& s : results) EXPECT_TRUE(Is(s, *c.want)) << s.text();
  }
  // Listing is checked once, only for another owner's app.
  EXPECT_TRUE(Is(admin_->ListIdentities(ctx_, other_owner_, shop.id), registry::ErrNotFound));
  // Nothing changed.
  Result<identity::Identity> after = identities_->GetInRealm(ctx_, shop.realm_id, ada->id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->email, "ada@x");
  EXPECT_FALSE(after->disabled);
  EXPECT_TRUE(identities_->Authenticate(ctx_, shop.realm_id, "ada@x", "pass phrase").ok());
  EXPECT_TRUE(realms_.deleted.empty());
}

// Walks one identity through creation, listing, edits, a reset, revocation and deletion, checking
// the database after each step.
TEST_F(AdminServicePgTest, LifeOfAnIdentity) {
  const registry::App shop = NewApp(owner_);
  Result<identity::Identity> ada =
      admin_->CreateIdentity(ctx_, owner_, shop.id, "ada@x", "pass phrase");
  ASSERT_TRUE(ada.ok()) << ada.status().text();
  EXPECT_EQ(ada->realm_id, shop.realm_id);
  EXPECT_FALSE(ada->email_verified);
  EXPECT_FALSE(ada->disabled);
  // A second identity with the same address in the same realm is refused.
  EXPECT_TRUE(Is(admin_->CreateIdentity(ctx_, owner_, shop.id, "ada@x", "pass phrase"),
                 identity::ErrEmailTaken));
  Result<identity::Identity> bo =
      admin_->CreateIdentity(ctx_, owner_, shop.id, "bo@x", "pass phrase");
  ASSERT_TRUE(bo.ok());
  // Neither administrative creation sends a mail.
  EXPECT_EQ(realms_.mails, 0);

  Result<std::vector<identity::Identity>> list = admin_->ListIdentities(ctx_, owner_, shop.id);
  ASSERT_TRUE(list.ok());
  // The list is expected in creation order, ada before bo.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, ada->id);
  EXPECT_EQ((*list)[1].id, bo->id);

  // A taken address changes nothing.
  EXPECT_TRUE(
      Is(admin_->SetEmail(ctx_, owner_, shop.id, bo->id, "ada@x"), identity::ErrEmailTaken));
  EXPECT_EQ(identities_->GetInRealm(ctx_, shop.realm_id, bo->id)->email, "bo@x");
  // SetDisabled returns the updated identity, so the flag is read straight from the result.
  EXPECT_TRUE(admin_->SetDisabled(ctx_, owner_, shop.id, bo->id, true)->disabled);
  EXPECT_FALSE(admin_->SetDisabled(ctx_, owner_, shop.id, bo->id, false)->disabled);

  // A reset ends every session of the identity, with or without an app, and announces nothing.
  AddSession(ada->id, std::nullopt);
  // Three sessions in all: ada gets a console one and an app one, and bo gets one app session that
  // must survive ada's reset.
  AddSession(ada->id, shop.id);
  AddSession(bo->id, shop.id);
  ASSERT_TRUE(admin_->ResetPassword(ctx_, owner_, shop.id, ada->id, "new-pass-word").ok());
  EXPECT_EQ(Sessions(ada->id), 0);
  EXPECT_EQ(Sessions(bo->id), 1);
  EXPECT_TRUE(identities_->Authenticate(ctx_, shop.realm_id, "ada@x", "new-pass-word").ok());
  // Reset links are ended once, for ada only.
  EXPECT_EQ(realms_.links_ended, std::vector<std::string>{ada->id});
  // Revoking with no sessions left still succeeds.
  EXPECT_TRUE(admin_->RevokeSessions(ctx_, owner_, shop.id, ada->id).ok());  // none left
  ASSERT_TRUE(admin_->RevokeSessions(ctx_, owner_, shop.id, bo->id).ok());
  EXPECT_EQ(Sessions(bo->id), 0);
  // Neither the reset nor the revocations announce a deletion.
  EXPECT_TRUE(realms_.deleted.empty());

  // Deletion announces the former address once; a second one finds nothing.
  ASSERT_TRUE(admin_->SetEmail(ctx_, owner_, shop.id, ada->id, "ada@new").ok());
  ASSERT_TRUE(admin_->DeleteIdentity(ctx_, owner_, shop.id, ada->id).ok());
  EXPECT_EQ(realms_.deleted, std::vector<std::string>{shop.realm_id + " " + ada->id + " ada@new"});
  // The identity is gone, so a second delete is not found and adds no event.
  EXPECT_TRUE(Is(admin_->DeleteIdentity(ctx_, owner_, shop.id, ada->id), identity::ErrNotFound));
  EXPECT_EQ(realms_.deleted.size(), 1u);
}

// Disabling ends every session of the identity, console and app alike, and says so once;
// enabling again ends nothing and says nothing.
TEST_F(AdminServicePgTest, DisablingEndsEverySession) {
  const registry::App shop = NewApp(owner_);
  Result<identity::Identity> ada =
      admin_->CreateIdentity(ctx_, owner_, shop.id, "ada@x", "pass phrase");
  Result<identity::Identity> bo =
      admin_->CreateIdentity(ctx_, owner_, shop.id, "bo@x", "pass phrase");
  // Both identities must exist before sessions are added.
  ASSERT_TRUE(ada.ok() && bo.ok());
  AddSession(ada->id, std::nullopt);
  AddSession(ada->id, shop.id);
  AddSession(bo->id, shop.id);

  // Disabling ada removes her console and app sessions and leaves bo's.
  ASSERT_TRUE(admin_->SetDisabled(ctx_, owner_, shop.id, ada->id, true).ok());
  EXPECT_EQ(Sessions(ada->id), 0);
  EXPECT_EQ(Sessions(bo->id), 1);
  EXPECT_EQ(realms_.revoked,
            std::vector<std::string>{shop.realm_id + " " + ada->id + " identity_disabled"});

  // bo gets a console session before being enabled again, so two rows must survive.
  AddSession(bo->id, std::nullopt);
  ASSERT_TRUE(admin_->SetDisabled(ctx_, owner_, shop.id, bo->id, false).ok());
  EXPECT_EQ(Sessions(bo->id), 2);
  // Enabling adds no revocation event.
  EXPECT_EQ(realms_.revoked.size(), 1u);
}

}  // namespace
}  // namespace velmo::console
