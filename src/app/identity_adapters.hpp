// Adapters that connect the identity service to the rest of the process: the credential check's
// view of it, and the registry's registration toggle.
#pragma once

#include <string>
#include <string_view>

#include "auth/console_accounts.hpp"
#include "credentials/service.hpp"
#include "identity/password.hpp"
#include "identity/service.hpp"
#include "registry/service.hpp"

namespace velmo::app {

// credentials::Credentials over the identity service and the hasher it checks passwords with:
// the identity's id on success, the service's error unchanged otherwise; overloaded while the
// hasher has no room. Safe for concurrent use.
class credentialAdapter final : public credentials::Credentials {
 public:
  credentialAdapter(identity::Service& identities, const identity::PasswordHasher& hasher)
      : identities_(identities), hasher_(hasher) {}
  Result<std::string> Authenticate(const Context& ctx, std::string_view realm_id,
                                   std::string_view email, std::string_view password) override;
  bool Overloaded() const override { return hasher_.Overloaded(); }
  Admission Admit() const override { return hasher_.Admit(); }

 private:
  identity::Service& identities_;
  const identity::PasswordHasher& hasher_;
};

// auth::ConsoleAccounts over the identity service and the registry's realms: a Console Realm is a
// realm without owner, and a console account an identity of one that is not disabled. A text that
// is not a UUID names nothing and is not looked up. Safe for concurrent use.
class consoleAccounts final : public auth::ConsoleAccounts {
 public:
  consoleAccounts(identity::Service& identities, registry::RealmService& realms)
      : identities_(identities), realms_(realms) {}
  Result<bool> IsConsoleRealm(const Context& ctx, std::string_view realm_id) override;
  Result<bool> IsConsoleAccount(const Context& ctx, std::string_view identity_id) override;
  Result<std::vector<std::string>> ConsoleRealmIDs(const Context& ctx) override;

 private:
  identity::Service& identities_;
  registry::RealmService& realms_;
};

// The registration toggle as the registry keeps it. A realm id that names no realm (or is no
// UUID) reads as a closed realm, so that registering into it answers like a disabled realm and
// realm ids cannot be probed; other errors pass through. Safe for concurrent use.
class appRealms final : public identity::Realms {
 public:
  explicit appRealms(registry::AppService& apps) : apps_(apps) {}
  Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) override {
    Result<bool> enabled = apps_.RegistrationEnabled(ctx, realm_id);
    if (Is(enabled, registry::ErrNotFound)) return false;
    return enabled;
  }

 private:
  registry::AppService& apps_;
};

}  // namespace velmo::app
