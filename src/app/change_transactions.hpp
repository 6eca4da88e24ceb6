// One change and everything that reports it, in one database transaction: the stores a change
// writes to are bound to the transaction, the mail it queues and the webhook events it emits go
// into their outbox tables through the same transaction, and the mail workers are woken once it
// commits. A crash or a failed write between the change and its mail or events therefore leaves
// neither. Reads that a change needs from elsewhere (the realm's webhook targets, the app name a
// mail carries) happen before the transaction begins, so that it holds one pooled connection and
// never waits for another.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/mailers.hpp"
#include "app/webhook_adapters.hpp"
#include "console/service.hpp"
#include "email/service.hpp"
#include "identity/service.hpp"
#include "mail/outbox.hpp"
#include "registry/service.hpp"
#include "servicekit/db/connection.hpp"
#include "servicekit/ratelimit/ratelimit.hpp"
#include "session/sessions.hpp"
#include "webhook/service.hpp"

namespace velmo::app {

// The stores of one open transaction, and the event sink that writes into it.
struct boundChange {
  identity::Store& identities;
  email::Store& tokens;
  // Queues into the mail outbox, under the per-address limit when one is set.
  email::Mailer& mailer;
  mail::Store& messages;
  session::SessionStore& sessions;
  // Writes events for the apps of the change's realm (looked up before the transaction began).
  identityEvents& events;
  // The per-address limit `mailer` applies, on this transaction; none without a limit.
  throttledMailer* mail_limit = nullptr;
};

// Runs changes, each in a transaction of its own. Safe for concurrent use.
class changeRunner {
 public:
  virtual ~changeRunner() = default;
  // Looks up the webhook targets of `realm_id` (none for an empty id), begins a transaction,
  // calls `body` with stores bound to it and commits when `body` returns ok. When the lookup,
  // `body` or the commit fails, nothing written stays and that failure is returned.
  virtual Status Run(const Context& ctx, std::string_view realm_id,
                     const std::function<Status(boundChange& change)>& body) = 0;
};

// Events are written only inside the transaction of their change (identityEvents). This sink
// stands where the services want one of their own: it refuses every event, so that a path that
// runs outside a transaction fails instead of queuing an event its change may not outlive.
inline constexpr Error ErrEventOutsideTransaction{"event outside the change's transaction"};
class refusedEvents final : public identity::Events, public console::IdentityEvents {
 public:
  Status IdentityRegistered(const Context&, std::string_view, std::string_view,
                            std::string_view) override {
    return ErrEventOutsideTransaction;
  }
  Status IdentityDeleted(const Context&, std::string_view, std::string_view,
                         std::string_view) override {
    return ErrEventOutsideTransaction;
  }
  Status SessionsRevoked(const Context&, std::string_view, std::string_view,
                         std::string_view) override {
    return ErrEventOutsideTransaction;
  }
};

// changeRunner over the pool; the mail workers are woken after each commit.
class changeTransactions final : public changeRunner {
 public:
  // Messages an hour to one address (refilled evenly), for the per-address mail limit.
  struct mailLimit {
    double per_hour = 0;
  };
  // Everything given must outlive the object. With `mail_limit`, the per-address mail limit
  // applies as it does to every other message (see throttledMailer); its buckets are read and
  // written on the change's own transaction, so a change never waits for a second pooled
  // connection while it holds one, and a change rolled back takes nothing from them.
  changeTransactions(db::Connection& pool, mail::Outbox& outbox, webhook::Service& webhooks,
                     std::optional<mailLimit> mail_limit = std::nullopt)
      : pool_(pool), outbox_(outbox), webhooks_(webhooks), mail_limit_(mail_limit) {}
  Status Run(const Context& ctx, std::string_view realm_id,
             const std::function<Status(boundChange& change)>& body) override;

 private:
  db::Connection& pool_;
  mail::Outbox& outbox_;
  webhook::Service& webhooks_;
  std::optional<mailLimit> mail_limit_;
};

// email::TokenMailTransaction over a changeRunner: the token goes into email_tokens and its
// message into the mail outbox in one transaction. Safe for concurrent use.
class tokenMailTransaction final : public email::TokenMailTransaction {
 public:
  // `changes` must outlive the object.
  explicit tokenMailTransaction(changeRunner& changes) : changes_(changes) {}
  Status Run(
      const Context& ctx,
      const std::function<Status(email::Store& tokens, email::Mailer& mailer)>& body) override;
  // Statement for statement what Run does for a reset link to `to`: a token of `to`'s mail limit,
  // then an outbox row written and erased where the token and the message go, or (past the
  // limit) one erase that finds nothing where the token goes.
  Status RunEmpty(const Context& ctx, std::string_view to, std::string_view subject) override;

 private:
  changeRunner& changes_;
};

// identity::Transactions over a changeRunner: a registration's identity, its verification mail
// (naming the realm's oldest app, resolved before the transaction) and its event in one
// transaction. Safe for concurrent use.
class identityTransactions final : public identity::Transactions {
 public:
  // Everything given must outlive the object.
  identityTransactions(changeRunner& changes, registry::AppService& apps,
                       const email::Service& emails)
      : changes_(changes), apps_(apps), emails_(emails) {}
  Status Run(const Context& ctx, std::string_view realm_id,
             const std::function<Status(identity::Store& store, identity::Notifier& notifier,
                                        identity::Events& events)>& body) override;

 private:
  changeRunner& changes_;
  registry::AppService& apps_;
  const email::Service& emails_;
};

// console::Transactions over a changeRunner: the identity service, the sessions, the identity
// events and the reset links bound to one transaction. Safe for concurrent use.
class adminTransactions final : public console::Transactions {
 public:
  // Everything given must outlive the object.
  adminTransactions(changeRunner& changes, const identity::Service& identities,
                    const email::Service& emails)
      : changes_(changes), identities_(identities), emails_(emails) {}
  Status Run(const Context& ctx, std::string_view realm_id,
             const std::function<
                 Status(console::IdentityAdmin& identities, console::SessionRevoker& sessions,
                        console::IdentityEvents& events, email::ResetLinks& links)>& body) override;

 private:
  changeRunner& changes_;
  const identity::Service& identities_;
  const email::Service& emails_;
};

// Stores `hash` (made by identity::Service::HashNewPassword or CheckPasswordChange) as the
// identity's password and, in the same transaction, what follows a password being set
// (endSessionsAfterPasswordSet with `reason`). Fails with identity::ErrNotFound or the first
// failure of the rest; then nothing stays.
Status storePasswordAndEndSessions(const Context& ctx, changeRunner& changes,
                                   const identity::Service& identities,
                                   const email::Service& emails, std::string_view realm_id,
                                   std::string_view identity_id, std::string_view hash,
                                   std::string_view reason);

}  // namespace velmo::app
