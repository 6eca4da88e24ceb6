/*
 * Turns identity changes into webhook events and finds a realm's webhook targets. Each public
 * event method builds its data object and goes through the private emit. emit fills a
 * webhook::Event and hands it to the webhook service with the store and target list given at
 * construction, logging any failure before returning it. The password-set sequence chains the end
 * of reset links, session revocation and two events, and stops at the first error.
 */
#include "app/webhook_adapters.hpp"

#include <utility>

#include "servicekit/logs/logger.hpp"

namespace velmo::app {

Status identityEvents::emit(const Context& ctx, std::string_view type, std::string_view realm_id,
                            nlohmann::json data) {
  webhook::Event event;
  event.type = type;
  event.realm_id = realm_id;
  event.data = std::move(data);
  // The event is moved into Emit, so the log line below takes its type from the `type` parameter
  // rather than from the moved-from event.
  Status s = webhooks_.Emit(ctx, deliveries_, targets_, std::move(event));
  if (!s.ok()) {
    logs::FromContext(ctx).Error("Failed to enqueue webhook event",
                                 {logs::Err(s), {"event", type}});
  }
  return s;
}

Status identityEvents::IdentityRegistered(const Context& ctx, std::string_view realm_id,
                                          std::string_view identity_id, std::string_view email) {
  return emit(ctx, webhook::kIdentityRegistered, realm_id,
              {{"identity_id", identity_id}, {"email", email}});
}

Status identityEvents::IdentityDeleted(const Context& ctx, std::string_view realm_id,
                                       std::string_view identity_id, std::string_view email) {
  return emit(ctx, webhook::kIdentityDeleted, realm_id,
              {{"identity_id", identity_id}, {"email", email}});
}

Status identityEvents::SessionsRevoked(const Context& ctx, std::string_view realm_id,
                                       std::string_view identity_id, std::string_view reason) {
  return emit(ctx, webhook::kSessionRevoked, realm_id,
              {{"identity_id", identity_id}, {"reason", reason}});
}

Status identityEvents::PasswordChanged(const Context& ctx, std::string_view realm_id,
                                       std::string_view identity_id) {
  return emit(ctx, webhook::kIdentityPasswordChanged, realm_id, {{"identity_id", identity_id}});
}

Status endSessionsAfterPasswordSet(const Context& ctx, email::ResetLinks& links,
                                   const session::SessionService& sessions, identityEvents& events,
                                   std::string_view realm_id, std::string_view identity_id,
                                   std::string_view reason) {
  // A link mailed before the new password must not replace it.
  VELMO_RETURN_IF_ERROR(links.EndResetLinks(ctx, identity_id));
  // The order is reset links, then sessions, then password_changed, then session.revoked. Each
  // step returns early on error, so no event is queued after a failed step.
  VELMO_RETURN_IF_ERROR(sessions.RevokeAllForIdentity(ctx, std::string(identity_id)));
  VELMO_RETURN_IF_ERROR(events.PasswordChanged(ctx, realm_id, identity_id));
  return events.SessionsRevoked(ctx, realm_id, identity_id, reason);
}

Result<std::vector<webhook::Target>> webhookTargets::TargetsForRealm(const Context& ctx,
                                                                     const std::string& realm_id) {
  VELMO_ASSIGN_OR_RETURN(std::vector<registry::App> apps, apps_.AppsInRealm(ctx, realm_id));
  std::vector<webhook::Target> out;
  for (registry::App& app : apps) {
    // Apps with an empty webhook URL get no target. A realm with no such apps returns an empty
    // list, not an error.
    if (!app.webhook_url.empty()) out.push_back({std::move(app.id), std::move(app.webhook_url)});
  }
  return out;
}

}  // namespace velmo::app
