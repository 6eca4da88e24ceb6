// The glue between the operations that change identities and the webhook outbox: which
// operation emits which event with which data, and how a realm's targets are found. Emission is
// best effort: a failure is logged and never fails the operation that caused it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "auth/sessions.hpp"
#include "console/service.hpp"
#include "email/service.hpp"
#include "identity/service.hpp"
#include "registry/service.hpp"
#include "webhook/service.hpp"

namespace velmo::server_main {

// Emits `event` through `webhooks`; a failure is logged on the context's logger as "Failed to
// enqueue webhook event" with the event type, and otherwise swallowed.
void emitEvent(const Context& ctx, webhook::Service& webhooks, webhook::Event event);

// emitEvent for an event of `type` in `realm_id` with `data` (text values), a new id and the
// moment of emission.
void emitIdentityEvent(const Context& ctx, webhook::Service& webhooks, std::string_view type,
                       std::string_view realm_id, nlohmann::json data);

// emitIdentityEvent of "session.revoked" with identity_id and `reason`.
void emitSessionRevoked(const Context& ctx, webhook::Service& webhooks, std::string_view realm_id,
                        std::string_view identity_id, std::string_view reason);

// What follows a password being set, once it is stored: every reset link still open for the
// identity stops working, every session of the identity ends (refresh tokens of every app and
// family), then "identity.password_changed" and "session.revoked" with `reason` are queued for
// the realm. Fails only when the links or the sessions cannot be ended, and then queues nothing;
// a failed emission is logged and does not stop the next.
Status endSessionsAfterPasswordSet(const Context& ctx, email::ResetLinks& links,
                                   const auth::SessionService& sessions, webhook::Service& webhooks,
                                   std::string_view realm_id, std::string_view identity_id,
                                   std::string_view reason);

// The identity events of the identity service and of console administration. Safe for
// concurrent use.
class identityEvents final : public identity::Events, public console::IdentityEvents {
 public:
  explicit identityEvents(webhook::Service& webhooks) : webhooks_(webhooks) {}
  // "identity.registered" with identity_id and email.
  void IdentityRegistered(const Context& ctx, std::string_view realm_id,
                          std::string_view identity_id, std::string_view email) override;
  // "identity.deleted" with identity_id and the address as it was before the delete.
  void IdentityDeleted(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                       std::string_view email) override;
  // "session.revoked" with identity_id and reason.
  void SessionsRevoked(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                       std::string_view reason) override;

 private:
  webhook::Service& webhooks_;
};

// The realm's apps with a webhook URL, oldest app first. Safe for concurrent use.
class webhookTargets final : public webhook::TargetDirectory {
 public:
  explicit webhookTargets(registry::AppService& apps) : apps_(apps) {}
  Result<std::vector<webhook::Target>> TargetsForRealm(const Context& ctx,
                                                       const std::string& realm_id) override;

 private:
  registry::AppService& apps_;
};

}  // namespace velmo::server_main
