// Adapters behind the verification and password-reset endpoints: marking an address verified,
// resolving the app a forgot-password request names, finding the identity of an address, and the
// password reset itself, which also ends every session and tells the realm's apps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/sessions.hpp"
#include "email/handlers.hpp"
#include "email/service.hpp"
#include "identity/service.hpp"
#include "registry/service.hpp"
#include "webhook/service.hpp"

namespace velmo::server_main {

// email::Marker over the identity service: sets the verified flag of the identity in that realm.
// Fails with identity::ErrNotFound when it is gone, or a store error. Safe for concurrent use.
class verifyMarker final : public email::Marker {
 public:
  explicit verifyMarker(identity::Service& identities) : identities_(identities) {}
  Status MarkEmailVerified(const Context& ctx, std::string_view realm_id,
                           std::string_view identity_id) override;

 private:
  identity::Service& identities_;
};

// email::AppDirectory over the registry: the app's realm and name, or the store's error
// unchanged (registry::ErrNotFound for an unknown app). Safe for concurrent use.
class resetAppDirectory final : public email::AppDirectory {
 public:
  explicit resetAppDirectory(registry::AppService& apps) : apps_(apps) {}
  Result<email::AppRealm> RealmForApp(const Context& ctx, std::string_view app_id) override;

 private:
  registry::AppService& apps_;
};

// email::IdentityLocator over the identity service: the id of the identity with exactly this
// address in the realm, nullopt when there is none, or any other store error. Safe for
// concurrent use.
class resetIdentityLocator final : public email::IdentityLocator {
 public:
  explicit resetIdentityLocator(identity::Service& identities) : identities_(identities) {}
  Result<std::optional<std::string>> FindByEmail(const Context& ctx, std::string_view realm_id,
                                                 std::string_view email) override;

 private:
  identity::Service& identities_;
};

// email::PasswordResetter: sets the new password, ends the identity's other reset links, deletes
// every session of the identity in every app, then queues "identity.password_changed" and
// "session.revoked" (reason "password_reset") for the realm's apps. The first failing step's error
// is returned and nothing after it happens; a failed emission is only logged. Safe for concurrent
// use.
class passwordResetter final : public email::PasswordResetter {
 public:
  // All three must outlive the resetter.
  passwordResetter(identity::Service& identities, email::ResetLinks& links,
                   const auth::SessionService& sessions, webhook::Service& webhooks)
      : identities_(identities), links_(links), sessions_(sessions), webhooks_(webhooks) {}
  Status ResetPassword(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                       std::string_view new_password) override;

 private:
  identity::Service& identities_;
  email::ResetLinks& links_;
  const auth::SessionService& sessions_;
  webhook::Service& webhooks_;
};

}  // namespace velmo::server_main
