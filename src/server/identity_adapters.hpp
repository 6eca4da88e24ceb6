// Adapters that connect the identity service to the rest of the process: the credential check's
// view of it, and the collaborators it calls out to. The realm toggle reads the realm table
// directly, and the notifier and event sink only write log lines, until the registry, email and
// webhook services take their places.
#pragma once

#include <string>
#include <string_view>

#include "auth/service.hpp"
#include "identity/service.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::server_main {

// The realm id names no realm (the text the registry answers with).
inline constexpr Error ErrRealmNotFound{"app not found"};

// auth::Credentials over the identity service: the identity's id on success, the service's error
// unchanged otherwise. Safe for concurrent use.
class credentialAdapter final : public auth::Credentials {
 public:
  explicit credentialAdapter(identity::Service& identities) : identities_(identities) {}
  Result<std::string> Authenticate(const Context& ctx, std::string_view realm_id,
                                   std::string_view email, std::string_view password) override;

 private:
  identity::Service& identities_;
};

// The registration toggle read from the realm table. Fails with ErrRealmNotFound for a realm id
// that names no realm; other database errors pass through. Safe for concurrent use.
class registrationToggle final : public identity::Realms {
 public:
  // `conn` is the pool; it must outlive the adapter.
  explicit registrationToggle(db::Connection& conn) : conn_(conn) {}
  Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) override;

 private:
  db::Connection& conn_;
};

// Notes on the request logger that a registration email would go out. Writes neither the address
// nor anything secret.
class loggingNotifier final : public identity::Notifier {
 public:
  void SendVerification(const Context& ctx, std::string_view realm_id,
                        std::string_view identity_id, std::string_view email) override;
  void SendAccountExists(const Context& ctx, std::string_view realm_id,
                         std::string_view email) override;
};

// Notes on the request logger that an identity event would be queued.
class loggingEvents final : public identity::Events {
 public:
  void IdentityRegistered(const Context& ctx, std::string_view realm_id,
                          std::string_view identity_id, std::string_view email) override;
};

}  // namespace velmo::server_main
