/*
 * Runs each change in one database transaction. changeTransactions::Run reads the realm's webhook
 * targets first and then begins the transaction. It builds every store, the mailer and the
 * optional rate-limit buckets on that transaction and hands them to the body as a boundChange. It
 * commits, and only then wakes the outbox. The token-mail, identity and admin adapters and
 * storePasswordAndEndSessions each call a changeRunner with a lambda that binds their services to
 * the change's stores.
 */
#include "app/change_transactions.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/email_adapters.hpp"
#include "app/mailers.hpp"
#include "base/encoding.hpp"
#include "email/postgres_store.hpp"
#include "identity/postgres_store.hpp"
#include "mail/postgres_store.hpp"
#include "servicekit/ratelimit/postgres_store.hpp"
#include "session/postgres_session_store.hpp"
#include "webhook/postgres_store.hpp"

namespace velmo::app {
namespace {

// Queues into the outbox table through one transaction's store.
class transactionMailer final : public email::Mailer {
 public:
  transactionMailer(mail::Outbox& outbox, mail::Store& store) : outbox_(outbox), store_(store) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override {
    // Passing the transaction's store makes the outbox row part of the change's transaction rather
    // than a separate write.
    return outbox_.Enqueue(ctx, to, subject, body, &store_);
  }

 private:
  mail::Outbox& outbox_;
  mail::Store& store_;
};

}  // namespace

Status changeTransactions::Run(const Context& ctx, std::string_view realm_id,
                               const std::function<Status(boundChange& change)>& body) {
  std::vector<webhook::Target> targets;
  // An empty realm id, as the token-mail adapter passes, skips the lookup and leaves no targets.
  if (!realm_id.empty()) {
    VELMO_ASSIGN_OR_RETURN(std::vector<webhook::Target> found,
                           webhooks_.TargetsFor(ctx, std::string(realm_id)));
    targets = std::move(found);
  }
  VELMO_ASSIGN_OR_RETURN(std::unique_ptr<db::Connection> tx, pool_.Begin(ctx));
  identity::postgresStore identities(*tx);
  email::postgresStore tokens(*tx);
  mail::postgresStore messages(*tx);
  session::postgresSessionStore sessions(*tx);
  webhook::postgresStore deliveries(*tx);
  identityEvents events(webhooks_, deliveries, targets);
  transactionMailer mailer(outbox_, messages);
  std::unique_ptr<ratelimit::BucketStore> buckets;
  std::optional<throttledMailer> throttled;
  if (mail_limit_) {
    // per_hour is a double, so per_hour / 3600 keeps its fraction: 1 an hour gives about 0.000278
    // a second, not 0.
    buckets = ratelimit::NewPostgresBucketStore(*tx, "mail", mail_limit_->per_hour / 3600,
                                                mail_limit_->per_hour);
    // The limit's buckets live on *tx, so a rolled-back change gives back what it took from them.
    throttled.emplace(mailer, *buckets, SystemClock());
  }
  boundChange change{
      .identities = identities,
      .tokens = tokens,
      .mailer = throttled ? static_cast<email::Mailer&>(*throttled) : mailer,
      .messages = messages,
      .sessions = sessions,
      .events = events,
      .mail_limit = throttled ? &*throttled : nullptr,
  };
  // Returning without committing drops the handle, which rolls the transaction back.
  VELMO_RETURN_IF_ERROR(body(change));
  // A failed commit returns here, before Kick, so the workers are woken only for rows that were
  // stored.
  VELMO_RETURN_IF_ERROR(tx->ExecThenCommit(ctx, {}));
  // The worker Enqueue woke could not see the rows before the commit.
  outbox_.Kick();
  return OkStatus();
}

Status tokenMailTransaction::Run(
    const Context& ctx,
    const std::function<Status(email::Store& tokens, email::Mailer& mailer)>& body) {
  return changes_.Run(ctx, "",
                      [&](boundChange& change) { return body(change.tokens, change.mailer); });
}

Status tokenMailTransaction::RunEmpty(const Context& ctx, std::string_view to,
                                      std::string_view subject) {
  return changes_.Run(ctx, "", [&](boundChange& change) -> Status {
    // A real link takes from the limit of the address whether or not it has an account, so the
    // limit counts the same requests either way.
    bool admitted = true;
    // The unknown address spends from its bucket as a real reset would, so with a limit both paths
    // run the same statements.
    if (change.mail_limit != nullptr) {
      VELMO_ASSIGN_OR_RETURN(admitted, change.mail_limit->Admit(ctx, to, subject));
    }
    const std::string id = NewUUID();
    // A row under a fresh id is written and then erased, matching the real message's write while
    // leaving nothing. Past the limit only the erase runs, and it finds no row.
    if (admitted) VELMO_RETURN_IF_ERROR(change.messages.WriteEmpty(ctx, id));
    return change.messages.Erase(ctx, id);
  });
}

Status identityTransactions::Run(
    const Context& ctx, std::string_view realm_id,
    const std::function<Status(identity::Store& store, identity::Notifier& notifier,
                               identity::Events& events)>& body) {
  // Resolved before Run begins, so the lookup never waits for a second pooled connection while the
  // transaction holds one.
  std::string app_name = resolveAppName(ctx, apps_, realm_id);
  return changes_.Run(ctx, realm_id, [&](boundChange& change) {
    // Bound to change.tokens and change.mailer, so the verification token and its mail join the
    // transaction.
    email::Service emails = emails_.On(change.tokens, change.mailer);
    registrationNotifier notifier(std::move(app_name), emails);
    return body(change.identities, notifier, change.events);
  });
}

Status adminTransactions::Run(
    const Context& ctx, std::string_view realm_id,
    const std::function<Status(console::IdentityAdmin& identities,
                               console::SessionRevoker& sessions, console::IdentityEvents& events,
                               email::ResetLinks& links)>& body) {
  return changes_.Run(ctx, realm_id, [&](boundChange& change) {
    // Each service is rebuilt on the change's stores, so whatever the admin body writes stays
    // inside the transaction.
    identity::Service identities = identities_.On(change.identities);
    session::SessionService sessions(change.sessions);
    email::Service links = emails_.On(change.tokens, change.mailer);
    return body(identities, sessions, change.events, links);
  });
}

Status storePasswordAndEndSessions(const Context& ctx, changeRunner& changes,
                                   const identity::Service& identities,
                                   const email::Service& emails, std::string_view realm_id,
                                   std::string_view identity_id, std::string_view hash,
                                   std::string_view reason) {
  return changes.Run(ctx, realm_id, [&](boundChange& change) -> Status {
    // The hash is set first, so a missing identity fails before anything that follows a password
    // being set runs.
    VELMO_RETURN_IF_ERROR(identities.On(change.identities)
                              .SetPasswordHash(ctx, realm_id, identity_id, hash)
                              .status());
    email::Service links = emails.On(change.tokens, change.mailer);
    const session::SessionService sessions(change.sessions);
    // These run on the same transaction, so any failure here also rolls back the new password.
    return endSessionsAfterPasswordSet(ctx, links, sessions, change.events, realm_id, identity_id,
                                       reason);
  });
}

}  // namespace velmo::app
