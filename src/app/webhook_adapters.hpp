// The glue between the operations that change identities and the webhook outbox: which
// operation emits which event with which data, and how a realm's targets are found. Events are
// written in the transaction of the change they report, so both are stored or neither is: a
// failure to write an event fails the change.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "console/service.hpp"
#include "email/service.hpp"
#include "identity/service.hpp"
#include "registry/service.hpp"
#include "session/sessions.hpp"
#include "webhook/service.hpp"

namespace velmo::app {

// The identity events of one change, written into the webhook outbox through `deliveries` (a
// store bound to the change's transaction) for `targets` (the realm's, looked up before the
// transaction began). A failure is logged on the context's logger as "Failed to enqueue webhook
// event" with the event type, and returned. Everything given must outlive the object; use it
// from the thread that runs the transaction.
class identityEvents final : public identity::Events, public console::IdentityEvents {
 public:
  identityEvents(webhook::Service& webhooks, webhook::Store& deliveries,
                 const std::vector<webhook::Target>& targets)
      : webhooks_(webhooks), deliveries_(deliveries), targets_(targets) {}
  // "identity.registered" with identity_id and email.
  Status IdentityRegistered(const Context& ctx, std::string_view realm_id,
                            std::string_view identity_id, std::string_view email) override;
  // "identity.deleted" with identity_id and the address as it was before the delete.
  Status IdentityDeleted(const Context& ctx, std::string_view realm_id,
                         std::string_view identity_id, std::string_view email) override;
  // "session.revoked" with identity_id and reason.
  Status SessionsRevoked(const Context& ctx, std::string_view realm_id,
                         std::string_view identity_id, std::string_view reason) override;
  // "identity.password_changed" with identity_id.
  Status PasswordChanged(const Context& ctx, std::string_view realm_id,
                         std::string_view identity_id);

 private:
  // An event of `type` in `realm_id` with `data` (text values), a new id and the moment of
  // emission.
  Status emit(const Context& ctx, std::string_view type, std::string_view realm_id,
              nlohmann::json data);

  webhook::Service& webhooks_;
  webhook::Store& deliveries_;
  const std::vector<webhook::Target>& targets_;
};

// What follows a password being set, in the transaction that stores it (`links`, `sessions` and
// `events` bound to it): every reset link still open for the identity stops working, every
// session of the identity ends (refresh tokens of every app and family), then
// "identity.password_changed" and "session.revoked" with `reason` are queued for the realm.
// Returns the first failure; the caller's transaction then keeps none of it.
Status endSessionsAfterPasswordSet(const Context& ctx, email::ResetLinks& links,
                                   const session::SessionService& sessions, identityEvents& events,
                                   std::string_view realm_id, std::string_view identity_id,
                                   std::string_view reason);

// The realm's apps with a webhook URL, oldest app first. Safe for concurrent use.
class webhookTargets final : public webhook::TargetDirectory {
 public:
  explicit webhookTargets(registry::AppService& apps) : apps_(apps) {}
  Result<std::vector<webhook::Target>> TargetsForRealm(const Context& ctx,
                                                       const std::string& realm_id) override;

 private:
  registry::AppService& apps_;
};

}  // namespace velmo::app
