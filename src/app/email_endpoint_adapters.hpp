// Adapters behind the verification and password-reset endpoints: marking an address verified,
// resolving the app a forgot-password request names, finding the identity of an address, and the
// password reset itself, which also ends every session and tells the realm's apps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/change_transactions.hpp"
#include "email/handlers.hpp"
#include "email/service.hpp"
#include "identity/service.hpp"
#include "registry/service.hpp"

namespace velmo::app {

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

// email::PasswordResetter: hashes the new password, then in one transaction stores it, ends the
// identity's other reset links, deletes every session of the identity in every app and queues
// "identity.password_changed" and "session.revoked" (reason "password_reset") for the realm's
// apps. The first failing step's error is returned and then nothing of it stays. Safe for
// concurrent use.
class passwordResetter final : public email::PasswordResetter {
 public:
  // All three must outlive the resetter.
  passwordResetter(identity::Service& identities, const email::Service& emails,
                   changeRunner& changes)
      : identities_(identities), emails_(emails), changes_(changes) {}
  Result<std::string> HashNewPassword(const Context& ctx, std::string_view new_password) override;
  Status ApplyReset(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                    std::string_view password_hash) override;

 private:
  identity::Service& identities_;
  const email::Service& emails_;
  changeRunner& changes_;
};

}  // namespace velmo::app
