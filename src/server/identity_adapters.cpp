/*
 * Turns the identity service's sign-in into the credential check's answer: the identity's id on
 * success, or an error.
 */
#include "server/identity_adapters.hpp"

#include <utility>

namespace velmo::server_main {

Result<std::string> credentialAdapter::Authenticate(const Context& ctx, std::string_view realm_id,
                                                    std::string_view email,
                                                    std::string_view password) {
  Result<identity::Identity> found = identities_.Authenticate(ctx, realm_id, email, password);
  // Hash overload is checked before the generic failure, so callers see auth::ErrOverloaded rather
  // than the identity service's error.
  if (Is(found, identity::ErrHashOverloaded)) return auth::ErrOverloaded;
  if (!found.ok()) return found.status();
  return std::move(found->ID);
}

}  // namespace velmo::server_main
