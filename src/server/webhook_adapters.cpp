#include "server/webhook_adapters.hpp"

#include <utility>

#include "servicekit/logs/logger.hpp"

namespace velmo::server_main {

void emitEvent(const Context& ctx, webhook::Service& webhooks, webhook::Event event) {
  const std::string type = event.Type;
  if (Status s = webhooks.Emit(ctx, std::move(event)); !s.ok()) {
    logs::FromContext(ctx).Error("Failed to enqueue webhook event",
                                 {logs::Err(s), {"event", type}});
  }
}

void emitIdentityEvent(const Context& ctx, webhook::Service& webhooks, std::string_view type,
                       std::string_view realm_id, nlohmann::json data) {
  webhook::Event event;
  event.Type = type;
  event.RealmID = realm_id;
  event.Data = std::move(data);
  emitEvent(ctx, webhooks, std::move(event));
}

void emitSessionRevoked(const Context& ctx, webhook::Service& webhooks, std::string_view realm_id,
                        std::string_view identity_id, std::string_view reason) {
  emitIdentityEvent(ctx, webhooks, webhook::kSessionRevoked, realm_id,
                    {{"identity_id", identity_id}, {"reason", reason}});
}

Status endSessionsAfterPasswordSet(const Context& ctx, email::ResetLinks& links,
                                   const auth::SessionService& sessions, webhook::Service& webhooks,
                                   std::string_view realm_id, std::string_view identity_id,
                                   std::string_view reason) {
  // A link mailed before the new password must not replace it.
  if (Status s = links.EndResetLinks(ctx, identity_id); !s.ok()) return s;
  if (Status s = sessions.RevokeAllForIdentity(ctx, std::string(identity_id)); !s.ok()) return s;
  emitIdentityEvent(ctx, webhooks, webhook::kIdentityPasswordChanged, realm_id,
                    {{"identity_id", identity_id}});
  emitSessionRevoked(ctx, webhooks, realm_id, identity_id, reason);
  return OkStatus();
}

void identityEvents::IdentityRegistered(const Context& ctx, std::string_view realm_id,
                                        std::string_view identity_id, std::string_view email) {
  emitIdentityEvent(ctx, webhooks_, webhook::kIdentityRegistered, realm_id,
                    {{"identity_id", identity_id}, {"email", email}});
}

void identityEvents::IdentityDeleted(const Context& ctx, std::string_view realm_id,
                                     std::string_view identity_id, std::string_view email) {
  emitIdentityEvent(ctx, webhooks_, webhook::kIdentityDeleted, realm_id,
                    {{"identity_id", identity_id}, {"email", email}});
}

void identityEvents::SessionsRevoked(const Context& ctx, std::string_view realm_id,
                                     std::string_view identity_id, std::string_view reason) {
  emitSessionRevoked(ctx, webhooks_, realm_id, identity_id, reason);
}

Result<std::vector<webhook::Target>> webhookTargets::TargetsForRealm(const Context& ctx,
                                                                     const std::string& realm_id) {
  Result<std::vector<registry::App>> apps = apps_.AppsInRealm(ctx, realm_id);
  if (!apps) return apps.status();
  std::vector<webhook::Target> out;
  for (registry::App& app : *apps) {
    if (!app.WebhookURL.empty()) out.push_back({std::move(app.ID), std::move(app.WebhookURL)});
  }
  return out;
}

}  // namespace velmo::server_main
