/*
 * Adapts the registry's API-key lookup to auth's interface. Only the registry's invalid-key error
 * becomes auth's, and every other result passes through.
 */
#include "app/app_key_authenticator.hpp"

#include <utility>

namespace velmo::app {

Result<auth::APIKeyApp> appKeyAuthenticator::AuthenticateByAPIKey(const Context& ctx,
                                                                  const std::string& key) {
  Result<registry::KeyOwner> owner = keys_.AuthenticateByAPIKey(ctx, key);
  if (!owner.ok()) {
    // Any other failure keeps its own status, such as a database error.
    if (Is(owner.status(), registry::ErrInvalidAPIKey)) return auth::ErrInvalidAPIKey;
    return owner.status();
  }
  return auth::APIKeyApp{std::move(owner->app_id), std::move(owner->realm_id)};
}

}  // namespace velmo::app
