/*
 * Implements the credential adapter and the console-account checks declared alongside. A sign-in
 * goes to the identity service, and its hash-overload error is renamed to the credentials error.
 * Console status comes from the registry: a realm with an empty owner is a console realm, and an
 * enabled identity of such a realm is a console account.
 */
#include "app/identity_adapters.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "identity/errors.hpp"
#include "registry/errors.hpp"

namespace velmo::app {

Result<std::string> credentialAdapter::Authenticate(const Context& ctx, std::string_view realm_id,
                                                    std::string_view email,
                                                    std::string_view password) {
  Result<identity::Identity> found = identities_.Authenticate(ctx, realm_id, email, password);
  // Tested before the generic failure, so an overloaded hasher surfaces as
  // credentials::ErrOverloaded rather than as a failed sign-in.
  if (Is(found, identity::ErrHashOverloaded)) return credentials::ErrOverloaded;
  if (!found.ok()) return found.status();
  return std::move(found->id);
}

Result<bool> consoleAccounts::IsConsoleRealm(const Context& ctx, std::string_view realm_id) {
  if (!IsUUID(realm_id)) return false;
  Result<registry::Realm> realm = realms_.LookupRealm(ctx, realm_id);
  // Only not-found turns into false; any other lookup error propagates, so a database failure is
  // never read as "not a console realm".
  if (!realm) return Is(realm, registry::ErrNotFound) ? Result<bool>(false) : realm.status();
  return realm->owner_identity_id.empty();
}

Result<bool> consoleAccounts::IsConsoleAccount(const Context& ctx, std::string_view identity_id) {
  if (!IsUUID(identity_id)) return false;
  Result<identity::Identity> found = identities_.Get(ctx, identity_id);
  if (!found) return Is(found, identity::ErrNotFound) ? Result<bool>(false) : found.status();
  if (found->disabled) return false;
  // The identity's own realm then goes through the same UUID test and lookup as a realm id passed
  // in directly.
  return IsConsoleRealm(ctx, found->realm_id);
}

Result<std::vector<std::string>> consoleAccounts::ConsoleRealmIDs(const Context& ctx) {
  VELMO_ASSIGN_OR_RETURN(std::vector<registry::Realm> realms, realms_.ConsoleRealms(ctx));
  return registry::RealmIDs(std::move(realms));
}

}  // namespace velmo::app
