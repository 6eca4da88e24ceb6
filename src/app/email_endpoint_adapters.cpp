#include "app/email_endpoint_adapters.hpp"

#include <utility>

#include "identity/errors.hpp"

namespace velmo::app {

Status verifyMarker::MarkEmailVerified(const Context& ctx, std::string_view realm_id,
                                       std::string_view identity_id) {
  return identities_.MarkEmailVerified(ctx, realm_id, identity_id).status();
}

Result<email::AppRealm> resetAppDirectory::RealmForApp(const Context& ctx,
                                                       std::string_view app_id) {
  VELMO_ASSIGN_OR_RETURN(registry::App app, apps_.LookupApp(ctx, app_id));
  return email::AppRealm{std::move(app.realm_id), std::move(app.name)};
}

Result<std::optional<std::string>> resetIdentityLocator::FindByEmail(const Context& ctx,
                                                                     std::string_view realm_id,
                                                                     std::string_view email) {
  Result<identity::Identity> found = identities_.FindByRealmEmail(ctx, realm_id, email);
  if (found) return std::optional<std::string>(std::move(found->id));
  if (Is(found, identity::ErrNotFound)) return std::optional<std::string>();
  return found.status();
}

Result<std::string> passwordResetter::HashNewPassword(const Context& ctx,
                                                      std::string_view new_password) {
  // The realm is not known before the link is spent; it only names the log line of a failure.
  return identities_.HashNewPassword(ctx, "", new_password);
}

Status passwordResetter::ApplyReset(const Context& ctx, std::string_view realm_id,
                                    std::string_view identity_id, std::string_view password_hash) {
  // Every session ends, in every app and on every device: a reset usually means the old
  // password was lost or stolen.
  return storePasswordAndEndSessions(ctx, changes_, identities_, emails_, realm_id, identity_id,
                                     password_hash, "password_reset");
}

}  // namespace velmo::app
