// The one thing the session endpoints and guards need from the API-key registry: who a presented
// key belongs to.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::auth {

// The presented API key authenticates no app.
inline constexpr Error ErrInvalidAPIKey{"invalid api key"};

struct APIKeyApp {
  std::string app_id;
  std::string realm_id;  // the app's realm
};

class AppKeyAuthenticator {
 public:
  virtual ~AppKeyAuthenticator() = default;
  // Resolves a plaintext API key to its app and the app's realm. Fails with ErrInvalidAPIKey
  // when the key is not valid; any other error is an internal failure. Safe to call from many
  // threads.
  virtual Result<APIKeyApp> AuthenticateByAPIKey(const Context& ctx, const std::string& key) = 0;
};

}  // namespace velmo::auth
