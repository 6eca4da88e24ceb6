/*
 * Runs the email endpoint adapters against PostgreSQL in a private schema, wired the way start-up
 * wires them. The wiring covers the registry, the identity service, the webhook outbox, the email
 * token store, the mail outbox, and the change transactions that write through the pool. The
 * fixture seeds one app with a webhook URL and two identities of its realm, each with sessions.
 * The tests check that a reset stores the password, deletes that identity's sessions and queues
 * two events in order, and that it ends the identity's other reset links. They also check that a
 * failing step leaves nothing behind, and they cover the marker's, directory's and locator's
 * lookups.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/email_endpoint_adapters.hpp"
#include "app/mailers.hpp"
#include "app/refused_writes_test.hpp"
#include "app/webhook_adapters.hpp"
#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "email/errors.hpp"
#include "email/postgres_store.hpp"
#include "email/testing.hpp"
#include "identity/postgres_store.hpp"
#include "identity/testing.hpp"
#include "mail/postgres_store.hpp"
#include "registry/errors.hpp"
#include "registry/postgres_store.hpp"
#include "servicekit/logs/capture.hpp"
#include "webhook/postgres_store.hpp"
#include "webhook/testing.hpp"

namespace velmo::app {
namespace {

// Moves a millisecond on every reading, so outbox rows keep their order of creation.
class tickingClock final : public Clock {
 public:
  // fetch_add returns the previous count, so the first reading is start plus 1 ms and the second
  // start plus 2 ms. Timestamps from this clock never tie, and ORDER BY created_at in outbox()
  // follows creation order.
  TimePoint Now() const override {
    return start_ + std::chrono::milliseconds(ticks_.fetch_add(1) + 1);
  }

 private:
  // start_ is read once, at construction; ticks_ is a mutable atomic so the const Now can advance
  // it from any thread.
  const TimePoint start_ = SystemClock().Now();
  mutable std::atomic<int64_t> ticks_{0};
};

// The identity service's other collaborators play no part in a reset.
// The adapters as start-up wires them, over a private schema: one app with a webhook URL, and
// an identity of its realm with a console session and a session of the app.
class EmailEndpointAdaptersTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // Everything below needs the empty schema; when setting it up fails, SetUp stops before
    // creating any store.
    if (!SetUpEmptyTables()) return;
    app_store_ = registry::NewPostgresAppStore(pool());
    apps_ = std::make_unique<registry::AppService>(*app_store_, SystemClock());
    identity_store_ = identity::NewPostgresStore(pool());
    identities_ = std::make_unique<identity::Service>(*identity_store_, realms_, notifier_,
                                                      identity_events_, SystemClock(), hasher_);
    outbox_ = webhook::NewPostgresStore(pool());
    targets_ = std::make_unique<webhookTargets>(*apps_);
    // The webhook service is the only collaborator on the ticking clock, so only outbox rows get
    // strictly increasing creation times.
    webhooks_ = std::make_unique<webhook::Service>(*outbox_, *targets_, signing_, signing_, 12,
                                                   std::chrono::seconds(10), clock_);
    email_store_ = std::make_unique<email::postgresStore>(pool());
    emails_ = std::make_unique<email::Service>(*email_store_, mailer_, "https://auth.example",
                                               email::kVerificationLifetime, email::kResetLifetime,
                                               SystemClock());
    mail_store_ = std::make_unique<mail::postgresStore>(pool());
    mail_outbox_ = std::make_unique<mail::Outbox>(*mail_store_, transport_, SystemClock(),
                                                  mail::OutboxOptions{});
    changes_ = std::make_unique<changeTransactions>(pool(), *mail_outbox_, *webhooks_);
    // The resetter shares the identity and email services the tests read back through, so
    // resetTo's effects show in signsInWith and ConsumeReset.
    resetter_ = std::make_unique<passwordResetter>(*identities_, *emails_, *changes_);

    // The owner lives in an ownerless realm of its own, so ada_ and bob_ are the only identities
    // created in the app's realm.
    const std::string owner = NewIdentity(NewOwnerlessRealm(), "owner@example.com");
    Result<registry::CreatedApp> created = apps_->CreateApp(ctx_, owner, "Shop");
    ASSERT_TRUE(created.ok()) << created.status().text();
    app_ = created->app;
    // Only webhook_url is set and the other patch fields are nullopt, so the app gets a webhook
    // target for the reset's events.
    ASSERT_TRUE(apps_
                    ->UpdateApp(ctx_, owner, app_.id,
                                {.redirect_uris = std::nullopt,
                                 .webhook_url = "https://shop.example/hook",
                                 .client_type = std::nullopt,
                                 .require_pkce = std::nullopt})
                    .ok());
    ada_ = NewIdentity(app_.realm_id, "ada@example.com");
    bob_ = NewIdentity(app_.realm_id, "bob@example.com");
    // Ada gets one session with no app and one of the app, and Bob one of the app. A reset of Ada
    // must delete her two rows and keep Bob's one.
    addSession(ada_, std::nullopt);
    addSession(ada_, app_.id);
    addSession(bob_, app_.id);
  }

  void addSession(const std::string& identity_id, const std::optional<std::string>& app_id) {
    const TimePoint end = SystemClock().Now() + std::chrono::hours(24);
    // Rows are inserted directly. $5 fills both expiry columns with the same instant a day ahead,
    // so no session expires during a test.
    ASSERT_TRUE(pool()
                    .Exec(ctx_,
                          "INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash,"
                          " expires_at, family_expires_at) VALUES ($1, $2, $3, $4, $5, $5)",
                          {NewUUID(), identity_id, app_id, Base64URLEncode(RandomBytes(32)), end})
                    .ok());
  }
  int64_t sessionRows(const std::string& identity_id) {
    // n stays -1 if Scan fails, a value no real count can take, so the comparison with the
    // expected count fails too.
    int64_t n = -1;
    auto row = pool().QueryRow(ctx_, "SELECT count(*) FROM refresh_tokens WHERE identity_id = $1",
                               {identity_id});
    EXPECT_TRUE(row.Scan(n).ok());
    return n;
  }
  // Event type and payload data of every outbox row, oldest first.
  std::vector<std::pair<std::string, nlohmann::json>> outbox() {
    using entry = std::pair<std::string, nlohmann::json>;
    auto rows = db::CollectRows<entry>(pool().Query(ctx_,
                                                    "SELECT event_type, convert_from(payload, "
                                                    "'UTF8') FROM webhook_deliveries ORDER BY "
                                                    "created_at"),
                                       [](db::Rows& r, entry& e) {
                                         std::string payload;
                                         VELMO_RETURN_IF_ERROR(r.Scan(e.first, payload));
                                         // Only the payload's data object is kept, so the
                                         // comparisons ignore the rest of the envelope.
                                         e.second = nlohmann::json::parse(payload)["data"];
                                         return OkStatus();
                                       });
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    // On a query error the expectation above has already failed the test, and an empty list is
    // returned.
    return rows.ok() ? *rows : std::vector<entry>{};
  }
  bool signsInWith(const std::string& email, const std::string& password) {
    // Authenticate succeeds only for the password currently stored, so this tells which password
    // is in force.
    return identities_->Authenticate(ctx_, app_.realm_id, email, password).ok();
  }

  // The identity service's lines about wrong and over-long passwords stay out of the output.
  logs::LogCapture logs_;
  Context ctx_;
  identity::BcryptHasher hasher_{4};
  identity::testing::OpenRealms realms_;
  identity::testing::SilentNotifier notifier_;
  identity::testing::SilentEvents identity_events_;
  webhook::testing::NoDelivery signing_;
  tickingClock clock_;
  std::unique_ptr<registry::AppStore> app_store_;
  std::unique_ptr<registry::AppService> apps_;
  std::unique_ptr<identity::Store> identity_store_;
  std::unique_ptr<identity::Service> identities_;
  std::unique_ptr<webhook::Store> outbox_;
  std::unique_ptr<webhookTargets> targets_;
  std::unique_ptr<webhook::Service> webhooks_;
  email::testing::SilentMailer mailer_;
  std::unique_ptr<email::postgresStore> email_store_;
  std::unique_ptr<email::Service> emails_;
  logMailer transport_;
  std::unique_ptr<mail::postgresStore> mail_store_;
  std::unique_ptr<mail::Outbox> mail_outbox_;
  std::unique_ptr<changeTransactions> changes_;
  std::unique_ptr<passwordResetter> resetter_;
  registry::App app_;

  // A reset as the handler runs it: the new password hashed, then applied.
  Status resetTo(std::string_view realm_id, std::string_view identity_id,
                 std::string_view password) {
    // The hash is computed before ApplyReset runs, in the same order the handler uses.
    VELMO_ASSIGN_OR_RETURN(std::string hash, resetter_->HashNewPassword(ctx_, password));
    return resetter_->ApplyReset(ctx_, realm_id, identity_id, hash);
  }
  std::string ada_;
  std::string bob_;
};

TEST_F(EmailEndpointAdaptersTest, ResetSetsThePasswordEndsEverySessionThenTellsTheApps) {
  ASSERT_TRUE(resetTo(app_.realm_id, ada_, "new password").ok());

  EXPECT_TRUE(signsInWith("ada@example.com", "new password"));
  EXPECT_EQ(sessionRows(ada_), 0);  // the console session and the app's alike
  EXPECT_EQ(sessionRows(bob_), 1);
  const std::vector<std::pair<std::string, nlohmann::json>> want = {
      {"identity.password_changed", {{"identity_id", ada_}}},
      {"session.revoked", {{"identity_id", ada_}, {"reason", "password_reset"}}},
  };
  // Ada's password_changed event comes before her session.revoked event in creation order. Bob
  // gets no event, and each payload's data holds only these fields.
  EXPECT_EQ(outbox(), want);
}

// A reset through one link ends the identity's other reset links: one mailed earlier (to an
// address that may since have been lost) cannot set the password again.
TEST_F(EmailEndpointAdaptersTest, ResetEndsTheOtherResetLinks) {
  // Three reset tokens are created, two for Ada and one for Bob. The store keeps only each token's
  // hash, while ConsumeReset is given the plain token.
  const std::string used = NewUUID(), other = NewUUID(), bobs = NewUUID();
  const TimePoint now = SystemClock().Now();
  for (const auto& [token, identity] : {std::pair{used, ada_}, {other, ada_}, {bobs, bob_}}) {
    ASSERT_TRUE(email_store_
                    ->Create(ctx_, {.token_hash = email::HashToken(token),
                                    .realm_id = app_.realm_id,
                                    .identity_id = identity,
                                    .purpose = email::Purpose::Reset,
                                    .used_at = std::nullopt,
                                    .expires_at = now + std::chrono::hours(1),
                                    .created_at = now})
                    .ok());
  }
  // The used link is consumed first, as the endpoint does before applying the reset.
  ASSERT_TRUE(emails_->ConsumeReset(ctx_, used).ok());
  ASSERT_TRUE(resetTo(app_.realm_id, ada_, "new password").ok());
  EXPECT_TRUE(Is(emails_->ConsumeReset(ctx_, other), email::ErrTokenInvalid));
  // Bob's link still works, so only the reset identity's links are ended.
  EXPECT_TRUE(emails_->ConsumeReset(ctx_, bobs).ok());
}

TEST_F(EmailEndpointAdaptersTest, FailingStepStopsTheSequence) {
  struct failCase {
    std::string name;
    std::string realm_id;
    std::string password;
    bool outbox_refuses;
    std::string want_code;
    const Error* want;
  };
  // A 73-character password is refused with identity::ErrPasswordPolicy, which makes the hashing
  // step the failing one.
  const std::string long_password(73, 'x');
  const std::vector<failCase> cases = {
      {"identity not in that realm", NewOwnerlessRealm("Other"), "new password", false, "",
       &identity::ErrNotFound},
      {"password refused by the policy", app_.realm_id, long_password, false, "",
       &identity::ErrPasswordPolicy},
      // The last step failing undoes the first: the old password and the sessions stay.
      {"events cannot be queued", app_.realm_id, "new password", true, "57P03", nullptr},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::refusedWrites> refused;
    // refusedWrites makes writes to the webhook outbox fail while it lives; the optional limits it
    // to this case's loop iteration.
    if (c.outbox_refuses) refused.emplace(pool(), testing::Outbox::kWebhook);
    Status s = resetTo(c.realm_id, ada_, c.password);
    // Cases with a named Error are matched with Is; the refused outbox only has a database code to
    // compare.
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(s, *c.want)) << s.text();
    } else {
      EXPECT_EQ(s.code(), c.want_code) << s.text();
    }
    // Every case must leave Ada as she was: the attempted password does not sign in, both her
    // sessions remain, and no event is queued.
    EXPECT_FALSE(signsInWith("ada@example.com", c.password));
    EXPECT_EQ(sessionRows(ada_), 2);
    EXPECT_TRUE(outbox().empty());
  }
}

TEST_F(EmailEndpointAdaptersTest, MarkerSetsTheFlagOnlyInTheIdentitysRealm) {
  verifyMarker marker(*identities_);
  EXPECT_TRUE(
      Is(marker.MarkEmailVerified(ctx_, NewOwnerlessRealm("Other"), ada_), identity::ErrNotFound));
  EXPECT_FALSE(identities_->Get(ctx_, ada_)->email_verified);
  // Marking twice is fine: a second link of the same identity may be opened later.
  ASSERT_TRUE(marker.MarkEmailVerified(ctx_, app_.realm_id, ada_).ok());
  ASSERT_TRUE(marker.MarkEmailVerified(ctx_, app_.realm_id, ada_).ok());
  // The flag is read back through the identity service, not through the marker.
  EXPECT_TRUE(identities_->Get(ctx_, ada_)->email_verified);
  // Bob's flag staying false shows the marker touches only the identity it is given.
  EXPECT_FALSE(identities_->Get(ctx_, bob_)->email_verified);
}

TEST_F(EmailEndpointAdaptersTest, AppDirectoryGivesTheAppsRealmAndName) {
  resetAppDirectory directory(*apps_);
  Result<email::AppRealm> found = directory.RealmForApp(ctx_, app_.id);
  ASSERT_TRUE(found.ok()) << found.status().text();
  EXPECT_EQ(found->realm_id, app_.realm_id);
  EXPECT_EQ(found->app_name, "Shop");
  // An unknown app id yields the registry's ErrNotFound, passed through unchanged.
  EXPECT_TRUE(Is(directory.RealmForApp(ctx_, NewUUID()), registry::ErrNotFound));
}

TEST_F(EmailEndpointAdaptersTest, LocatorFindsTheAddressInAnyLetterCase) {
  resetIdentityLocator locator(*identities_);
  Result<std::optional<std::string>> found =
      locator.FindByEmail(ctx_, app_.realm_id, "ada@example.com");
  ASSERT_TRUE(found.ok()) << found.status().text();
  // The result is the identity's id wrapped in an optional, not the identity itself.
  EXPECT_EQ(*found, std::optional<std::string>(ada_));

  // The address is found whatever its letter case and surrounding white space; another one, or
  // a realm id that is not a UUID, names nobody.
  for (const std::string email : {"Ada@example.com", " ada@example.com"}) {
    SCOPED_TRACE(email);
    Result<std::optional<std::string>> again = locator.FindByEmail(ctx_, app_.realm_id, email);
    ASSERT_TRUE(again.ok()) << again.status().text();
    EXPECT_EQ(*again, std::optional<std::string>(ada_));
  }
  for (const auto& [realm, email] :
       {std::pair<std::string, std::string>{app_.realm_id, "eve@example.com"},
        {"not-a-uuid", "ada@example.com"}}) {
    SCOPED_TRACE(realm + " " + email);
    Result<std::optional<std::string>> missing = locator.FindByEmail(ctx_, realm, email);
    ASSERT_TRUE(missing.ok()) << missing.status().text();
    // A miss is an ok result holding nullopt rather than an error, because FindByEmail turns
    // identity::ErrNotFound into an empty optional.
    EXPECT_FALSE(missing->has_value());
  }
}

}  // namespace
}  // namespace velmo::app
