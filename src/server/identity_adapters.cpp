#include "server/identity_adapters.hpp"

#include <utility>

#include "servicekit/logs/logger.hpp"

namespace velmo::server_main {

Result<std::string> credentialAdapter::Authenticate(const Context& ctx, std::string_view realm_id,
                                                    std::string_view email,
                                                    std::string_view password) {
  Result<identity::Identity> found = identities_.Authenticate(ctx, realm_id, email, password);
  if (!found.ok()) return found.status();
  return std::move(found->ID);
}

void loggingNotifier::SendVerification(const Context& ctx, std::string_view realm_id,
                                       std::string_view identity_id, std::string_view) {
  logs::FromContext(ctx).Info("Verification email not sent: no mail delivery configured",
                              {{"realm_id", realm_id}, {"identity_id", identity_id}});
}

void loggingNotifier::SendAccountExists(const Context& ctx, std::string_view realm_id,
                                        std::string_view) {
  logs::FromContext(ctx).Info("Account-exists advisory not sent: no mail delivery configured",
                              {{"realm_id", realm_id}});
}

}  // namespace velmo::server_main
