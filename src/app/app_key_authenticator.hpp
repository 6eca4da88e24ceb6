// appKeyAuthenticator: the API-key service as the session endpoints and the app-mode guards see
// it. Only the error value changes: the registry's "invalid api key" becomes auth's.
#pragma once

#include "auth/app_key.hpp"
#include "registry/key_service.hpp"

namespace velmo::app {

// Safe for concurrent use; every call reads the key table, so a revoked key (its row deleted,
// or its app deleted with it) stops working with the next request.
class appKeyAuthenticator final : public auth::AppKeyAuthenticator {
 public:
  // `keys` must outlive the adapter.
  explicit appKeyAuthenticator(registry::APIKeyService& keys) : keys_(keys) {}

  // The app and its realm for `key`. Fails with auth::ErrInvalidAPIKey when no key of an
  // existing app matches; every other result passes through unchanged.
  Result<auth::APIKeyApp> AuthenticateByAPIKey(const Context& ctx, const std::string& key) override;

 private:
  registry::APIKeyService& keys_;
};

}  // namespace velmo::app
