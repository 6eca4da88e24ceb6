// The authentication settings: token issuer and audience, token and session lifetimes, and
// the failed-login lockout.
#pragma once

#include <cstdint>
#include <string>

#include "servicekit/config/duration.hpp"

namespace velmo::session {

struct Config {
  // The "iss" of every token this service issues and accepts.
  std::string Issuer;
  // The audience of console access tokens.
  std::string ConsoleAudience;
  // Lifetime of an access token.
  config::Duration AccessExpiry;
  // Lifetime of one refresh token.
  config::Duration RefreshTokenExpiry;
  // How long a refresh-token family (one sign-in) may be renewed in total.
  config::Duration RefreshFamilyMaxAge;
  // How long a spent refresh token may still be presented without counting as reuse.
  config::Duration RefreshGraceWindow;
  // Failed password checks before a lockout.
  std::int64_t FailedLoginsLimit = 0;
  // How long a lockout lasts.
  config::Duration FailedLoginsLockoutDuration;
  // Proxies on this machine whose X-Forwarded-For entries name the client (server::ClientAddress).
  int TrustedProxyHops = 1;
};

}  // namespace velmo::session
