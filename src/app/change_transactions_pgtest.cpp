/*
 * Checks against Postgres that each identity change commits together with what reports it (its
 * mail, webhook events and ended sessions), or not at all. The services are wired as start-up
 * wires them, and writes to one table at a time are refused. Seed resets the tables so every case
 * starts alike. State renders everything a change may touch as one string, so "nothing changed" is
 * a single comparison. countingPool counts the statements that forgot-password runs for a known
 * and an unknown address, with the per-address mail limit in force.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/change_transactions.hpp"
#include "app/email_adapters.hpp"
#include "app/email_endpoint_adapters.hpp"
#include "app/identity_adapters.hpp"
#include "app/identity_endpoint_adapters.hpp"
#include "app/mailers.hpp"
#include "app/refused_writes_test.hpp"
#include "app/webhook_adapters.hpp"
#include "base/encoding.hpp"
#include "console/service.hpp"
#include "database/testing/seed.hpp"
#include "email/postgres_store.hpp"
#include "identity/errors.hpp"
#include "identity/postgres_store.hpp"
#include "mail/postgres_store.hpp"
#include "registry/postgres_store.hpp"
#include "servicekit/logs/capture.hpp"
#include "session/postgres_session_store.hpp"
#include "webhook/postgres_store.hpp"
#include "webhook/testing.hpp"

namespace velmo::app {
namespace {

using testing::Outbox;
using testing::refusedWrites;

// Ada's password, used to seed her and to confirm it in the change and erase cases.
constexpr std::string_view kPassword = "ada's pass phrase";

// A pool that counts the statements run through it and through the transactions it begins (a
// commit is not counted).
class countingPool final : public db::Connection {
 public:
  explicit countingPool(db::Connection& pool) : pool_(pool) {}
  // Reset by the test before each measured call; every transaction this pool begins adds to it by
  // reference.
  int statements = 0;

  velmo::Result<std::unique_ptr<db::Connection>> Begin(const Context& ctx) override {
    VELMO_ASSIGN_OR_RETURN(std::unique_ptr<db::Connection> tx, pool_.Begin(ctx));
    // Wrapping the transaction makes statements run inside it count toward the same counter.
    return std::unique_ptr<db::Connection>(std::make_unique<counted>(std::move(tx), statements));
  }
  // Does nothing, so the wrapped pool stays open for the fixture that owns it.
  void Close() override {}

 protected:
  // Statements run directly on the pool, outside any transaction, count too.
  velmo::Result<db::Result> DoExec(const Context& ctx, std::string_view sql,
                                   std::span<const db::Param> params) override {
    ++statements;
    return pool_.Exec(ctx, sql, params);
  }
  velmo::Result<db::Rows> DoQuery(const Context& ctx, std::string_view sql,
                                  std::span<const db::Param> params) override {
    ++statements;
    return pool_.Query(ctx, sql, params);
  }

 private:
  // Owns one transaction and counts into the pool's counter.
  class counted final : public db::Connection {
   public:
    counted(std::unique_ptr<db::Connection> tx, int& statements)
        : tx_(std::move(tx)), statements_(statements) {}
    velmo::Result<std::unique_ptr<db::Connection>> Begin(const Context& ctx) override {
      return tx_->Begin(ctx);
    }
    void Close() override { tx_->Close(); }
    Status ExecThenCommit(const Context& ctx, std::span<const db::Statement> statements) override {
      // Counts the statements sent with the commit but not the commit itself;
      // changeTransactions::Run sends none, so it adds zero.
      statements_ += static_cast<int>(statements.size());
      return tx_->ExecThenCommit(ctx, statements);
    }

   protected:
    velmo::Result<db::Result> DoExec(const Context& ctx, std::string_view sql,
                                     std::span<const db::Param> params) override {
      ++statements_;
      return tx_->Exec(ctx, sql, params);
    }
    velmo::Result<db::Rows> DoQuery(const Context& ctx, std::string_view sql,
                                    std::span<const db::Param> params) override {
      ++statements_;
      return tx_->Query(ctx, sql, params);
    }

   private:
    std::unique_ptr<db::Connection> tx_;
    // Refers to the pool's counter, so a counted transaction must not outlive its countingPool.
    int& statements_;
  };

  db::Connection& pool_;
};

// Every operation that changes an identity and reports it, wired as start-up wires them, over a
// private schema: an app with a webhook URL, and Ada in its realm with a console session and a
// session of the app.
class ChangeTransactionsTest : public database::testing::SeedingPgTest {
 protected:
  // Objects are built in dependency order, each from references to ones above. The
  // UseTransaction(s) calls switch emails_, identities_ and admin_ onto the transaction adapters
  // before Seed runs.
  void SetUp() override {
    PgTest::SetUp();
    // A skipped test or a failed base setup leaves every member null, so nothing below may run.
    if (IsSkipped() || HasFatalFailure()) return;
    app_store_ = registry::NewPostgresAppStore(pool());
    apps_ = std::make_unique<registry::AppService>(*app_store_, SystemClock());
    realms_ = std::make_unique<appRealms>(*apps_);
    webhook_store_ = webhook::NewPostgresStore(pool());
    targets_ = std::make_unique<webhookTargets>(*apps_);
    webhooks_ = std::make_unique<webhook::Service>(*webhook_store_, *targets_, signing_, signing_,
                                                   12, std::chrono::seconds(10), SystemClock());
    mail_store_ = std::make_unique<mail::postgresStore>(pool());
    mail_outbox_ = std::make_unique<mail::Outbox>(*mail_store_, transport_, SystemClock(),
                                                  mail::OutboxOptions{});
    mailer_ = std::make_unique<queuedMailer>(*mail_outbox_);
    email_store_ = std::make_unique<email::postgresStore>(pool());
    emails_ = std::make_unique<email::Service>(*email_store_, *mailer_, "https://auth.example",
                                               email::kVerificationLifetime, email::kResetLifetime,
                                               SystemClock());
    // No mail limit here; only the statement-count test builds a runner with one.
    changes_ = std::make_unique<changeTransactions>(pool(), *mail_outbox_, *webhooks_);
    token_mail_tx_ = std::make_unique<tokenMailTransaction>(*changes_);
    emails_->UseTransaction(*token_mail_tx_);
    identity_store_ = identity::NewPostgresStore(pool());
    notifier_ = std::make_unique<registrationNotifier>(*apps_, *emails_);
    identities_ = std::make_unique<identity::Service>(*identity_store_, *realms_, *notifier_,
                                                      refused_, SystemClock(), hasher_);
    identity_tx_ = std::make_unique<identityTransactions>(*changes_, *apps_, *emails_);
    identities_->UseTransactions(*identity_tx_);
    session_store_ = std::make_unique<session::postgresSessionStore>(pool());
    sessions_ = std::make_unique<session::SessionService>(*session_store_);
    admin_ = std::make_unique<console::AdminService>(*apps_, *identities_, *sessions_, *emails_,
                                                     refused_, *emails_);
    admin_tx_ = std::make_unique<adminTransactions>(*changes_, *identities_, *emails_);
    admin_->UseTransactions(*admin_tx_);
    // These three take changes_ directly and run their writes through the changeRunner rather than
    // through a service's transaction hook.
    resetter_ = std::make_unique<passwordResetter>(*identities_, *emails_, *changes_);
    changer_ = std::make_unique<appPasswordChanger>(*identities_, *emails_, *changes_);
    eraser_ = std::make_unique<appIdentityEraser>(*identities_, *changes_);
    Seed();
  }

  // Empty tables but for the owner, the app and Ada.
  void Seed() {
    // Resetting the tables first lets Seed run again for each case in the loop.
    ASSERT_TRUE(schema().ResetTables().ok());
    owner_ = NewIdentity(NewOwnerlessRealm(), "owner@example.com");
    Result<registry::CreatedApp> created = apps_->CreateApp(ctx_, owner_, "Shop");
    ASSERT_TRUE(created.ok()) << created.status().text();
    app_ = created->app;
    // The webhook URL gives the app a target, so changes in its realm write webhook_deliveries
    // rows.
    ASSERT_TRUE(pool()
                    .Exec(ctx_,
                          "UPDATE app SET webhook_url = 'https://shop.example/hook' "
                          "WHERE id = $1",
                          {app_.id})
                    .ok());
    Result<identity::Identity> ada =
        identities_->AdminCreate(ctx_, app_.realm_id, "ada@example.com", kPassword);
    ASSERT_TRUE(ada.ok()) << ada.status().text();
    ada_ = ada->id;
    // Two sessions for Ada: one with a null app_id and one tied to the app.
    for (const std::optional<std::string>& app : {std::optional<std::string>(), {app_.id}}) {
      ASSERT_TRUE(pool()
                      .Exec(ctx_,
                            "INSERT INTO refresh_tokens (family_id, identity_id, app_id, "
                            "token_hash, expires_at, family_expires_at) "
                            "VALUES ($1, $2, $3, $4, now() + interval '1 day', "
                            "now() + interval '1 day')",
                            {NewUUID(), ada_, app, Base64URLEncode(RandomBytes(32))})
                      .ok());
    }
  }

  // What a change could have touched: Ada's row, the identities, sessions, open links, queued
  // mail and webhook rows.
  std::string State() {
    std::string state;
    // One query reads every counter, so State is a single comparable string; COALESCE turns a
    // deleted Ada into 'gone'.
    auto ada = pool().QueryRow(
        ctx_,
        "SELECT COALESCE((SELECT email || password_hash || disabled::text || email_verified::text "
        "FROM identity WHERE id = $1), 'gone'), "
        "(SELECT count(*) FROM identity)::text, (SELECT count(*) FROM refresh_tokens)::text, "
        "(SELECT count(*) FROM email_tokens WHERE used_at IS NULL)::text, "
        "(SELECT count(*) FROM mail_outbox)::text, "
        "(SELECT string_agg(event_type, ' ' ORDER BY created_at, event_type) "
        "FROM webhook_deliveries)",
        {ada_});
    std::string row, identities, sessions, links, mails;
    std::optional<std::string> events;
    EXPECT_TRUE(ada.Scan(row, identities, sessions, links, mails, events).ok());
    return row + " identities=" + identities + " sessions=" + sessions + " links=" + links +
           " mails=" + mails + " events=" + events.value_or("");
  }
  std::string Events() {
    std::optional<std::string> events;
    EXPECT_TRUE(pool()
                    .QueryRow(ctx_,
                              "SELECT string_agg(event_type, ' ' ORDER BY created_at, event_type) "
                              "FROM webhook_deliveries")
                    .Scan(events)
                    .ok());
    // No deliveries reads as an empty string, which the cases without events expect.
    return events.value_or("");
  }
  // An open reset link of Ada's, which a password change ends.
  void AddResetLink() {
    const TimePoint now = SystemClock().Now();
    // An unused reset token that expires in an hour, so State counts it among the open links and
    // ending it shows as a change.
    ASSERT_TRUE(email_store_
                    ->Create(ctx_, {.token_hash = email::HashToken(NewUUID()),
                                    .realm_id = app_.realm_id,
                                    .identity_id = ada_,
                                    .purpose = email::Purpose::Reset,
                                    .used_at = std::nullopt,
                                    .expires_at = now + std::chrono::hours(1),
                                    .created_at = now})
                    .ok());
  }

  logs::LogCapture logs_;
  Context ctx_;
  identity::BcryptHasher hasher_{4};
  webhook::testing::NoDelivery signing_;
  logMailer transport_;
  // The sink for events outside a transaction, shared by identities_ and admin_.
  refusedEvents refused_;
  std::unique_ptr<registry::AppStore> app_store_;
  std::unique_ptr<registry::AppService> apps_;
  std::unique_ptr<appRealms> realms_;
  std::unique_ptr<webhook::Store> webhook_store_;
  std::unique_ptr<webhookTargets> targets_;
  std::unique_ptr<webhook::Service> webhooks_;
  std::unique_ptr<mail::postgresStore> mail_store_;
  std::unique_ptr<mail::Outbox> mail_outbox_;
  std::unique_ptr<queuedMailer> mailer_;
  std::unique_ptr<email::postgresStore> email_store_;
  std::unique_ptr<email::Service> emails_;
  // The single runner whose transactions every adapter below shares.
  std::unique_ptr<changeTransactions> changes_;
  std::unique_ptr<tokenMailTransaction> token_mail_tx_;
  std::unique_ptr<identity::Store> identity_store_;
  std::unique_ptr<registrationNotifier> notifier_;
  std::unique_ptr<identity::Service> identities_;
  std::unique_ptr<identityTransactions> identity_tx_;
  std::unique_ptr<session::postgresSessionStore> session_store_;
  std::unique_ptr<session::SessionService> sessions_;
  std::unique_ptr<console::AdminService> admin_;
  std::unique_ptr<adminTransactions> admin_tx_;
  std::unique_ptr<passwordResetter> resetter_;
  std::unique_ptr<appPasswordChanger> changer_;
  std::unique_ptr<appIdentityEraser> eraser_;
  std::string owner_;
  registry::App app_;
  std::string ada_;
};

// Each change and the rows that report it are one transaction: while the outbox a change writes
// to (or the sessions table it ends sessions in) refuses writes, the change fails and leaves
// everything as it was; once the table takes writes again, the same change succeeds with its
// events.
TEST_F(ChangeTransactionsTest, AChangeAndWhatReportsItAreStoredTogetherOrNotAtAll) {
  struct changeCase {
    std::string name;
    // The table whose writes are refused for the failing attempt.
    Outbox refused;
    std::function<Status()> change;
    std::string events;  // the events the change writes when it succeeds
  };
  const std::vector<changeCase> cases = {
      {"registration, its event refused", Outbox::kWebhook,
       [&] { return identities_->Register(ctx_, app_.realm_id, "new@example.com", "pass phrase"); },
       "identity.registered"},
      {"registration, its verification mail refused", Outbox::kMail,
       [&] { return identities_->Register(ctx_, app_.realm_id, "new@example.com", "pass phrase"); },
       "identity.registered"},
      {"password reset through a link", Outbox::kWebhook,
       [&] {
         Result<std::string> hash = resetter_->HashNewPassword(ctx_, "new pass phrase");
         // A hashing failure returns before ApplyReset touches the database.
         if (!hash) return hash.status();
         return resetter_->ApplyReset(ctx_, app_.realm_id, ada_, *hash);
       },
       "identity.password_changed session.revoked"},
      {"password change", Outbox::kWebhook,
       [&] {
         return changer_->ChangePassword(ctx_, app_.realm_id, ada_, kPassword, "new pass phrase");
       },
       "identity.password_changed session.revoked"},
      {"account erased by its user", Outbox::kWebhook,
       [&] { return eraser_->EraseUser(ctx_, app_.realm_id, ada_, kPassword); },
       "identity.deleted"},
      {"identity deleted by the app's owner", Outbox::kWebhook,
       [&] { return admin_->DeleteIdentity(ctx_, owner_, app_.id, ada_); }, "identity.deleted"},
      {"identity disabled by the app's owner", Outbox::kWebhook,
       [&] { return admin_->SetDisabled(ctx_, owner_, app_.id, ada_, true).status(); },
       "session.revoked"},
      {"password reset by the app's owner, its sessions not ended", Outbox::kSessions,
       [&] { return admin_->ResetPassword(ctx_, owner_, app_.id, ada_, "new pass phrase"); }, ""},
  };
  for (const changeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh seed plus an open reset link, so a link the change ends shows
    // in State.
    Seed();
    AddResetLink();
    const std::string before = State();
    {
      // Scoped to the block: once it is destroyed, the table takes writes again.
      refusedWrites refused(pool(), c.refused);
      Status s = c.change();
      // The refused write's code must reach the caller unchanged, not replaced by another error.
      EXPECT_EQ(s.code(), "57P03") << s.text();
      // An equal State means the change left nothing behind: no row changed, no mail and no event.
      EXPECT_EQ(State(), before);
    }
    // The same change, retried with writes allowed, must succeed, so the earlier failure came only
    // from the refused table.
    Status s = c.change();
    ASSERT_TRUE(s.ok()) << s.text();
    EXPECT_NE(State(), before);
    // Only the retry's events are present; the failed attempt rolled its own back.
    EXPECT_EQ(Events(), c.events);
  }
}

// A reset link's token and its mail are one transaction, written before forgot-password
// answers; an address without an account costs a transaction that leaves nothing.
TEST_F(ChangeTransactionsTest, ResetLinkAndItsMailAreStoredTogether) {
  const std::string before = State();
  {
    refusedWrites refused(pool(), Outbox::kMail);
    // The token and its mail share one transaction, so refusing the mail also drops the token.
    EXPECT_EQ(emails_->SendReset(ctx_, app_.realm_id, ada_, "ada@example.com", "Shop").code(),
              "57P03");
    EXPECT_EQ(State(), before);
    // The empty transaction writes as the real one does, so it fails alike.
    EXPECT_EQ(emails_->SendNoReset(ctx_, "nobody@example.com", "Shop").code(), "57P03");
  }
  // With writes allowed, an address without an account still changes nothing State can see.
  ASSERT_TRUE(emails_->SendNoReset(ctx_, "nobody@example.com", "Shop").ok());
  EXPECT_EQ(State(), before);
  ASSERT_TRUE(emails_->SendReset(ctx_, app_.realm_id, ada_, "ada@example.com", "Shop").ok());
  EXPECT_NE(State(), before);
  int64_t tokens = 0, mails = 0;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_,
                            "SELECT (SELECT count(*) FROM email_tokens WHERE purpose = 'reset'), "
                            "(SELECT count(*) FROM mail_outbox)")
                  .Scan(tokens, mails)
                  .ok());
  // Exactly one token and one mail: the failed attempt left neither behind.
  EXPECT_EQ(tokens, 1);
  EXPECT_EQ(mails, 1);
}

// Forgot-password for an address without an account runs as many statements as for Ada's, the
// per-address mail limit included: while the limit lets mail through, and once it no longer does.
TEST_F(ChangeTransactionsTest, ResetForAnUnknownAddressRunsAsManyStatements) {
  // A limit of one message an hour per address. Round one spends each address's only token, and
  // round two finds both buckets empty.
  countingPool counting(pool());
  changeTransactions changes(counting, *mail_outbox_, *webhooks_,
                             changeTransactions::mailLimit{.per_hour = 1});
  tokenMailTransaction tx(changes);
  email::Service emails(*email_store_, *mailer_, "https://auth.example",
                        email::kVerificationLifetime, email::kResetLifetime, SystemClock());
  emails.UseTransaction(tx);
  // Resets the counter, runs send and returns the statements it ran, including those inside its
  // transaction.
  const auto count = [&](const std::function<Status()>& send) {
    counting.statements = 0;
    EXPECT_TRUE(send().ok());
    return counting.statements;
  };
  for (const std::string_view round : {"under the limit", "past the limit"}) {
    SCOPED_TRACE(round);
    const int known = count(
        [&] { return emails.SendReset(ctx_, app_.realm_id, ada_, "ada@example.com", "Shop"); });
    const int unknown =
        count([&] { return emails.SendNoReset(ctx_, "Nobody@example.com", "Shop"); });
    // Under the limit both paths write and erase or keep a row. Past it, both skip the write, so
    // the counts must still match.
    EXPECT_EQ(unknown, known);
  }
  // Only Ada's first link was queued, and the unknown address left no row behind.
  int64_t mails = 0;
  ASSERT_TRUE(pool().QueryRow(ctx_, "SELECT count(*) FROM mail_outbox").Scan(mails).ok());
  EXPECT_EQ(mails, 1);
}

}  // namespace
}  // namespace velmo::app
