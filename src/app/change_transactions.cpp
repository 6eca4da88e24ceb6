#include "app/change_transactions.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "session/postgres_session_store.hpp"
#include "base/encoding.hpp"
#include "email/postgres_store.hpp"
#include "identity/postgres_store.hpp"
#include "mail/postgres_store.hpp"
#include "app/email_adapters.hpp"
#include "app/mailers.hpp"
#include "servicekit/ratelimit/postgres_store.hpp"
#include "webhook/postgres_store.hpp"

namespace velmo::app {
namespace {

// Queues into the outbox table through one transaction's store.
class transactionMailer final : public email::Mailer {
 public:
  transactionMailer(mail::Outbox& outbox, mail::Store& store) : outbox_(outbox), store_(store) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override {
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
  if (!realm_id.empty()) {
    Result<std::vector<webhook::Target>> found = webhooks_.TargetsFor(ctx, std::string(realm_id));
    if (!found.ok()) return found.status();
    targets = std::move(*found);
  }
  Result<std::unique_ptr<db::Connection>> tx = pool_.Begin(ctx);
  if (!tx.ok()) return tx.status();
  identity::postgresStore identities(**tx);
  email::postgresStore tokens(**tx);
  mail::postgresStore messages(**tx);
  session::postgresSessionStore sessions(**tx);
  webhook::postgresStore deliveries(**tx);
  identityEvents events(webhooks_, deliveries, targets);
  transactionMailer mailer(outbox_, messages);
  std::unique_ptr<ratelimit::BucketStore> buckets;
  std::optional<throttledMailer> throttled;
  if (mail_limit_) {
    buckets = ratelimit::NewPostgresBucketStore(**tx, "mail", mail_limit_->per_hour / 3600,
                                                mail_limit_->per_hour);
    throttled.emplace(mailer, *buckets, SystemClock());
  }
  boundChange change{
      .identities = identities,
      .tokens = tokens,
      .mailer = throttled ? static_cast<email::Mailer&>(*throttled) : mailer,
      .messages = messages,
      .sessions = sessions,
      .events = events,
  };
  // Returning without committing drops the handle, which rolls the transaction back.
  if (Status s = body(change); !s.ok()) return s;
  if (Status s = (*tx)->ExecThenCommit(ctx, {}); !s.ok()) return s;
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

Status tokenMailTransaction::RunEmpty(const Context& ctx) {
  return changes_.Run(
      ctx, "", [&](boundChange& change) { return change.messages.WriteAndErase(ctx, NewUUID()); });
}

Status identityTransactions::Run(
    const Context& ctx, std::string_view realm_id,
    const std::function<Status(identity::Store& store, identity::Notifier& notifier,
                               identity::Events& events)>& body) {
  std::string app_name = resolveAppName(ctx, apps_, realm_id);
  return changes_.Run(ctx, realm_id, [&](boundChange& change) {
    email::Service emails = emails_.On(change.tokens, change.mailer);
    registrationNotifier notifier(std::move(app_name), emails);
    return body(change.identities, notifier, change.events);
  });
}

Status adminTransactions::Run(const Context& ctx, std::string_view realm_id,
                              const std::function<Status(console::IdentityAdmin& identities,
                                                         console::SessionRevoker& sessions,
                                                         console::IdentityEvents& events)>& body) {
  return changes_.Run(ctx, realm_id, [&](boundChange& change) {
    identity::Service bound = identities_.On(change.identities);
    console::ServiceIdentities identities(bound);
    const session::SessionService session_service(change.sessions);
    console::ServiceSessions sessions(session_service);
    return body(identities, sessions, change.events);
  });
}

Status storePasswordAndEndSessions(const Context& ctx, changeRunner& changes,
                                   const identity::Service& identities,
                                   const email::Service& emails, std::string_view realm_id,
                                   std::string_view identity_id, std::string_view hash,
                                   std::string_view reason) {
  return changes.Run(ctx, realm_id, [&](boundChange& change) -> Status {
    if (Status s = identities.On(change.identities)
                       .SetPasswordHash(ctx, realm_id, identity_id, hash)
                       .status();
        !s.ok()) {
      return s;
    }
    email::Service links = emails.On(change.tokens, change.mailer);
    const session::SessionService sessions(change.sessions);
    return endSessionsAfterPasswordSet(ctx, links, sessions, change.events, realm_id, identity_id,
                                       reason);
  });
}

}  // namespace velmo::app
