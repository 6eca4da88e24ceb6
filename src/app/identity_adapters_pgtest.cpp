/*
 * Integration tests over a private Postgres schema for the adapters around the identity service.
 * They cover the registry's registration toggle, sign-in through credentialAdapter, webhook events
 * written in the same transaction as the identity change, and email tokens stored together with
 * their queued message. The fixture builds each collaborator after the ones it holds references
 * to. It also sends every log line into a buffer, so tests can check what was logged, including
 * that no password appears.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/change_transactions.hpp"
#include "app/email_adapters.hpp"
#include "app/identity_adapters.hpp"
#include "app/mailers.hpp"
#include "app/refused_writes_test.hpp"
#include "app/webhook_adapters.hpp"
#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "email/postgres_store.hpp"
#include "email/service.hpp"
#include "identity/errors.hpp"
#include "identity/postgres_store.hpp"
#include "mail/postgres_store.hpp"
#include "registry/errors.hpp"
#include "registry/postgres_store.hpp"
#include "servicekit/logs/logger.hpp"
#include "webhook/postgres_store.hpp"
#include "webhook/testing.hpp"

namespace velmo::app {
namespace {

// The identity service wired as start-up wires it without a mail server, over a private schema:
// the registry's realm toggle, mail into the log and the webhook outbox as event sink.
class IdentityAdaptersTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // When SetUpEmptyTables returns false, the rest of the wiring is skipped and every pointer
    // member below stays null.
    if (!SetUpEmptyTables()) return;
    app_store_ = registry::NewPostgresAppStore(pool());
    apps_ = std::make_unique<registry::AppService>(*app_store_, SystemClock());
    // The identity service reads the registration toggle through this adapter, so realms created
    // by NewApp are open to registration straight away.
    realms_ = std::make_unique<appRealms>(*apps_);
    outbox_store_ = webhook::NewPostgresStore(pool());
    targets_ = std::make_unique<webhookTargets>(*apps_);
    // The same NoDelivery object fills both of these parameters.
    webhooks_ = std::make_unique<webhook::Service>(*outbox_store_, *targets_, signing_, signing_,
                                                   12, std::chrono::seconds(10), SystemClock());
    email_store_ = std::make_unique<email::postgresStore>(pool());
    mail_store_ = std::make_unique<mail::postgresStore>(pool());
    // Queued mail reaches mailer_ only when the outbox is asked to send, which is why the sign-in
    // test calls SendNext before looking at the log.
    mail_outbox_ =
        std::make_unique<mail::Outbox>(*mail_store_, mailer_, SystemClock(), mail::OutboxOptions{});
    queued_mailer_ = std::make_unique<queuedMailer>(*mail_outbox_);
    emails_ = std::make_unique<email::Service>(*email_store_, *queued_mailer_,
                                               "https://auth.example", email::kVerificationLifetime,
                                               email::kResetLifetime, SystemClock());
    // Every change run through changes_ gets the mail outbox and the webhook service bound to one
    // database transaction. A failing event or mail write therefore undoes the identity change
    // too.
    changes_ = std::make_unique<changeTransactions>(pool(), *mail_outbox_, *webhooks_);
    token_mail_tx_ = std::make_unique<tokenMailTransaction>(*changes_);
    // Token writes and their message go through this transaction, which the last test relies on to
    // find both rows or neither.
    emails_->UseTransaction(*token_mail_tx_);
    notifier_ = std::make_unique<registrationNotifier>(*apps_, *emails_);
    store_ = identity::NewPostgresStore(pool());
    service_ = std::make_unique<identity::Service>(*store_, *realms_, *notifier_, refused_,
                                                   SystemClock(), hasher_);
    identity_tx_ = std::make_unique<identityTransactions>(*changes_, *apps_, *emails_);
    service_->UseTransactions(*identity_tx_);
    credentials_ = std::make_unique<credentialAdapter>(*service_, hasher_);
    // A console account to own the apps.
    owner_ = NewIdentity(NewOwnerlessRealm(), "owner@example.com");
    // Log calls may come from any thread; the mutex guards lines_, and Lines() takes the same lock
    // before reading it.
    logs::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink captures this, so it must be removed before the fixture is destroyed, or later log
  // lines would land in a freed buffer.
  void TearDown() override { logs::ResetSink(); }

  // A new app (with its realm, registration open) with the given webhook URL.
  registry::App NewApp(const std::string& webhook_url) {
    // The random suffix keeps app names distinct across tests sharing the schema.
    Result<registry::CreatedApp> created = apps_->CreateApp(ctx_, owner_, "shop " + NewUUID());
    EXPECT_TRUE(created.ok()) << created.status().text();
    // An empty URL leaves the app without a webhook; only a non-empty one triggers the update
    // call.
    if (!webhook_url.empty()) {
      EXPECT_TRUE(apps_
                      ->UpdateApp(ctx_, owner_, created->app.id,
                                  {.redirect_uris = std::nullopt,
                                   .webhook_url = webhook_url,
                                   .client_type = std::nullopt,
                                   .require_pkce = std::nullopt})
                      .ok());
    }
    return created->app;
  }
  // "identity.deleted" for `id` in a transaction of its own.
  Status EmitDeleted(const std::string& realm_id, const std::string& id, const std::string& email) {
    // The event is written through the same transaction runner the adapters use, so it takes the
    // realm's current webhook targets.
    return changes_->Run(ctx_, realm_id, [&](boundChange& change) {
      return change.events.IdentityDeleted(ctx_, realm_id, id, email);
    });
  }
  // Another app in the same realm, as console administration would add it.
  void AddAppToRealm(const std::string& realm_id, const std::string& webhook_url) {
    // The app is inserted directly, bypassing AppService. Its later created_at puts it after the
    // app that NewApp created.
    ASSERT_TRUE(pool()
                    .Exec(ctx_,
                          "INSERT INTO app (id, realm_id, owner_identity_id, name, webhook_url, "
                          "redirect_uris, created_at) VALUES ($1, $2, $3, 'second', $4, '{}', "
                          "now() + interval '1 second')",
                          {NewUUID(), realm_id, owner_, webhook_url})
                    .ok());
  }
  struct outboxRow {
    std::string event_type, url, payload;
  };
  // Ties on created_at fall back to url, which gives the registration test a fixed order for its
  // two deliveries.
  std::vector<outboxRow> Outbox() {
    auto rows = db::CollectRows<outboxRow>(
        pool().Query(
            ctx_,
            "SELECT event_type, url, convert_from(payload, 'UTF8') FROM webhook_deliveries "
            "ORDER BY created_at, url"),
        [](db::Rows& cursor, outboxRow& r) { return cursor.Scan(r.event_type, r.url, r.payload); });
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    // A failed query is recorded as a test failure and read as an empty outbox.
    return rows.ok() ? *rows : std::vector<outboxRow>{};
  }
  std::vector<nlohmann::json> Lines() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    // Every captured line is parsed as JSON; a line that is not JSON would throw here.
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  Context ctx_;
  // The identity service and the credential adapter share this one hasher, so both check passwords
  // the same way.
  identity::BcryptHasher hasher_{4};
  // This mailer writes each mail into the log instead of sending it, which the sign-in test reads
  // back.
  logMailer mailer_;
  std::unique_ptr<mail::postgresStore> mail_store_;
  std::unique_ptr<mail::Outbox> mail_outbox_;
  std::unique_ptr<queuedMailer> queued_mailer_;
  webhook::testing::NoDelivery signing_;
  std::string owner_;
  std::unique_ptr<registry::AppStore> app_store_;
  std::unique_ptr<registry::AppService> apps_;
  std::unique_ptr<appRealms> realms_;
  std::unique_ptr<webhook::Store> outbox_store_;
  std::unique_ptr<webhookTargets> targets_;
  std::unique_ptr<webhook::Service> webhooks_;
  refusedEvents refused_;
  std::unique_ptr<email::postgresStore> email_store_;
  std::unique_ptr<email::Service> emails_;
  std::unique_ptr<changeTransactions> changes_;
  std::unique_ptr<tokenMailTransaction> token_mail_tx_;
  std::unique_ptr<identityTransactions> identity_tx_;
  std::unique_ptr<registrationNotifier> notifier_;
  std::unique_ptr<identity::Store> store_;
  std::unique_ptr<identity::Service> service_;
  std::unique_ptr<credentialAdapter> credentials_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(IdentityAdaptersTest, RegistrationToggleComesFromTheRegistry) {
  const std::string realm = NewApp("").realm_id;
  // A realm created with a new app starts with registration open.
  EXPECT_EQ(*realms_->RegistrationEnabled(ctx_, realm), true);
  ASSERT_TRUE(
      pool()
          .Exec(ctx_, "UPDATE realm SET registration_enabled = false WHERE id = $1", {realm})
          .ok());
  // The toggle is read from the database on each call, so the direct UPDATE shows at once.
  EXPECT_EQ(*realms_->RegistrationEnabled(ctx_, realm), false);
  // A realm that does not exist, or an id that is no UUID, is a closed realm.
  for (const std::string& missing : {NewUUID(), std::string("realm-1"), std::string()}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(*realms_->RegistrationEnabled(ctx_, missing), false);
    // Register answers exactly as it would for a disabled realm, so a caller cannot tell an
    // unknown realm from a closed one.
    EXPECT_TRUE(Is(service_->Register(ctx_, missing, "ada@example.com", "pass phrase"),
                   identity::ErrRegistrationDisabled));
  }
  // Once the realm's toggle is off, a registration into it is refused the same way.
  EXPECT_TRUE(Is(service_->Register(ctx_, realm, "ada@example.com", "pass phrase"),
                 identity::ErrRegistrationDisabled));
}

TEST_F(IdentityAdaptersTest, RegisteredIdentitySignsInThroughTheCredentialAdapter) {
  const std::string realm = NewApp("").realm_id;
  ASSERT_TRUE(service_->Register(ctx_, realm, "ada@example.com", "s3cret pass").ok());
  auto stored = service_->FindByRealmEmail(ctx_, realm, "ada@example.com");
  ASSERT_TRUE(stored.ok());

  // The adapter returns the identity's id, which must equal the stored row's id.
  auto id = credentials_->Authenticate(ctx_, realm, "ada@example.com", "s3cret pass");
  ASSERT_TRUE(id.ok()) << id.status().text();
  EXPECT_EQ(*id, stored->id);
  // A wrong password comes back as the identity service's own error, passed through unchanged.
  EXPECT_TRUE(Is(credentials_->Authenticate(ctx_, realm, "ada@example.com", "wrong"),
                 identity::ErrInvalidCredentials));

  // Without a mail server the verification mail, link included, is in the log once the outbox
  // has sent it; the password is in no line.
  Result<std::optional<mail::Outcome>> sent = mail_outbox_->SendNext(ctx_);
  ASSERT_TRUE(sent.ok() && *sent == mail::Outcome::kSent);
  int mails = 0;
  for (const auto& line : Lines()) {
    // Every captured line is searched for the password, not only the mail lines.
    EXPECT_EQ(line.dump().find("s3cret pass"), std::string::npos) << line.dump();
    // Only the lines the log mailer writes are counted as mails.
    if (line["message"] != "email (SMTP not configured; logging instead of sending)") continue;
    ++mails;
    EXPECT_EQ(line["to"], "ada@example.com");
    EXPECT_NE(line["body"].get<std::string>().find("https://auth.example/verify-email?token="),
              std::string::npos)
        << line.dump();
  }
  // Exactly one mail, the verification, was queued by the registration.
  EXPECT_EQ(mails, 1);
}

TEST_F(IdentityAdaptersTest, RegistrationTellsEveryAppOfTheRealmWithAWebhook) {
  const registry::App app = NewApp("https://one.example/hook");
  // An app without a webhook gets no delivery, so three apps yield two outbox rows.
  AddAppToRealm(app.realm_id, "");
  AddAppToRealm(app.realm_id, "https://two.example/hook");
  ASSERT_TRUE(service_->Register(ctx_, app.realm_id, "ada@example.com", "s3cret pass").ok());
  auto ada = service_->FindByRealmEmail(ctx_, app.realm_id, "ada@example.com");
  ASSERT_TRUE(ada.ok());

  std::vector<outboxRow> rows = Outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].url, "https://one.example/hook");
  EXPECT_EQ(rows[1].url, "https://two.example/hook");
  // Each target gets the same payload; only the URL differs.
  EXPECT_EQ(rows[0].payload, rows[1].payload);
  EXPECT_EQ(rows[0].event_type, "identity.registered");
  nlohmann::json payload = nlohmann::json::parse(rows[0].payload);
  EXPECT_EQ(payload["type"], "identity.registered");
  EXPECT_EQ(payload["realm_id"], app.realm_id);
  EXPECT_EQ(payload["data"],
            (nlohmann::json{{"email", "ada@example.com"}, {"identity_id", ada->id}}));

  // The address is taken now: a second registration emits nothing.
  ASSERT_TRUE(service_->Register(ctx_, app.realm_id, "ada@example.com", "other pass").ok());
  EXPECT_EQ(Outbox().size(), 2u);
}

TEST_F(IdentityAdaptersTest, DeletionEventCarriesTheAddress) {
  const registry::App app = NewApp("https://one.example/hook");
  // The id need not exist; EmitDeleted only writes the event.
  ASSERT_TRUE(EmitDeleted(app.realm_id, "id-1", "gone@example.com").ok());
  std::vector<outboxRow> rows = Outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_type, "identity.deleted");
  EXPECT_EQ(nlohmann::json::parse(rows[0].payload)["data"],
            (nlohmann::json{{"email", "gone@example.com"}, {"identity_id", "id-1"}}));
}

TEST_F(IdentityAdaptersTest, RealmWithoutWebhooksWritesNothing) {
  const registry::App app = NewApp("");
  ASSERT_TRUE(service_->Register(ctx_, app.realm_id, "ada@example.com", "s3cret pass").ok());
  // Neither a registration nor a deletion writes a delivery when no app of the realm has a webhook
  // URL.
  ASSERT_TRUE(EmitDeleted(app.realm_id, "id-1", "ada@example.com").ok());
  EXPECT_TRUE(Outbox().empty());
  // Having no targets is not an error, so nothing is logged at error level.
  for (const auto& line : Lines()) EXPECT_NE(line["level"], "error") << line.dump();
}

// The event is written with the identity: when it cannot be, the registration fails, leaves no
// identity, and the line says which event was lost.
TEST_F(IdentityAdaptersTest, OutboxFailureIsLoggedAndFailsTheRegistration) {
  const registry::App app = NewApp("https://one.example/hook");
  {
    // While this object lives, writes to the webhook outbox are refused; the closing brace ends
    // the refusal before the checks below.
    testing::refusedWrites refused(pool(), testing::Outbox::kWebhook);
    // The database's error code passes through Register unchanged.
    EXPECT_EQ(service_->Register(ctx_, app.realm_id, "ada@example.com", "s3cret pass").code(),
              "57P03");
  }
  // The identity row went back with the refused event, so the address is not registered.
  EXPECT_TRUE(
      Is(service_->FindByRealmEmail(ctx_, app.realm_id, "ada@example.com"), identity::ErrNotFound));
  int failures = 0;
  for (const auto& line : Lines()) {
    if (line["message"] != "Failed to enqueue webhook event") continue;
    ++failures;
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["event"], "identity.registered");
    // The log line carries the database error text as it came back.
    EXPECT_EQ(line["error"], "ERROR: writes refused (SQLSTATE 57P03)");
  }
  EXPECT_EQ(failures, 1);
}

TEST_F(IdentityAdaptersTest, AnEmailedLinksTokenAndItsMessageAreStoredTogether) {
  const std::string realm = NewApp("").realm_id;
  ASSERT_TRUE(service_->Register(ctx_, realm, "ada@example.com", "s3cret pass").ok());
  const std::string identity = service_->FindByRealmEmail(ctx_, realm, "ada@example.com")->id;
  // Registration left a verification token and mail; clearing both tables lets the counts below
  // start at zero.
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM mail_outbox").ok());
  ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM email_tokens").ok());
  // Returns -1 when the count query cannot be scanned, which fails the comparisons.
  const auto count = [&](std::string_view table) {
    int64_t n = -1;
    EXPECT_TRUE(pool()
                    .QueryRow(ctx_, table == "mail_outbox" ? "SELECT count(*) FROM mail_outbox"
                                                           : "SELECT count(*) FROM email_tokens")
                    .Scan(n)
                    .ok());
    return n;
  };
  tokenMailTransaction& tx = *token_mail_tx_;

  // Queuing the message fails after the token was written: the token goes too.
  static constexpr Error ErrQueueDown{"queue down"};
  // The token is created and the body then fails; the transaction must take the token back with
  // it.
  Status failed = tx.Run(ctx_, [&](email::Store& tokens, email::Mailer&) -> Status {
    email::Token t{.token_hash = "h-1",
                   .realm_id = realm,
                   .identity_id = identity,
                   .purpose = email::Purpose::Reset,
                   .used_at = std::nullopt,
                   .expires_at = SystemClock().Now() + std::chrono::hours(1),
                   .created_at = SystemClock().Now()};
    VELMO_RETURN_IF_ERROR(tokens.Create(ctx_, t));
    return ErrQueueDown;
  });
  EXPECT_TRUE(Is(failed, ErrQueueDown));
  // Both tables are empty after the failed body: the token write was undone.
  EXPECT_EQ(count("email_tokens"), 0);
  EXPECT_EQ(count("mail_outbox"), 0);

  // A real reset through the same transaction stores one token and one message together.
  ASSERT_TRUE(emails_->SendReset(ctx_, realm, identity, "ada@example.com", "Shop").ok());
  EXPECT_EQ(count("email_tokens"), 1);
  EXPECT_EQ(count("mail_outbox"), 1);
}

}  // namespace
}  // namespace velmo::app
