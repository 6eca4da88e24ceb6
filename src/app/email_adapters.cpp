/*
 * Gives registration mails the realm's app name and hands the verification mail and the
 * account-exists advisory to the email service. Each failure is logged with the realm id. Only the
 * verification mail's failure is also returned to the caller.
 */
#include "app/email_adapters.hpp"

#include "servicekit/logs/logger.hpp"

namespace velmo::app {

std::string resolveAppName(const Context& ctx, registry::AppService& apps,
                           std::string_view realm_id) {
  // A realm without apps (the Console Realm) still gets a readable mail.
  Result<registry::App> app = apps.LookupAppByRealm(ctx, realm_id);
  // Any lookup error falls back to the generic name, not only not-found, so a registry failure
  // never stops a mail from being sent.
  if (!app.ok()) return "your app";
  return app->name;
}

std::string registrationNotifier::appName(const Context& ctx, std::string_view realm_id) const {
  // apps_ is set only by the registry constructor, which looks the name up on every call; the
  // other constructor uses the name it was given.
  return apps_ != nullptr ? resolveAppName(ctx, *apps_, realm_id) : app_name_;
}

Status registrationNotifier::SendVerification(const Context& ctx, std::string_view realm_id,
                                              std::string_view identity_id,
                                              std::string_view email) {
  std::string app_name = appName(ctx, realm_id);
  Status s = emails_.SendVerification(ctx, realm_id, identity_id, email, app_name);
  if (!s.ok()) {
    logs::FromContext(ctx).Error(
        "Failed to send verification email",
        {logs::Err(s), {"identity_id", identity_id}, {"realm_id", realm_id}});
  }
  return s;
}

void registrationNotifier::SendAccountExists(const Context& ctx, std::string_view realm_id,
                                             std::string_view email) {
  std::string app_name = appName(ctx, realm_id);
  if (Status s = emails_.SendAccountExists(ctx, email, app_name); !s.ok()) {
    logs::FromContext(ctx).Error("Failed to send account-exists advisory",
                                 {logs::Err(s), {"realm_id", realm_id}});
  }
}

}  // namespace velmo::app
