// The authentication settings: token issuer and audience, token and session lifetimes, and
// the failed-login lockout.
#pragma once

#include <cstdint>
#include <string>

#include "servicekit/config/duration.hpp"

namespace velmo::session {

struct Config {
  // The "iss" of every token this service issues and accepts.
  std::string issuer;
  // The audience of console access tokens.
  std::string console_audience;
  // Lifetime of an access token.
  config::Duration access_expiry;
  // Lifetime of one refresh token.
  config::Duration refresh_token_expiry;
  // How long a refresh-token family (one sign-in) may be renewed in total.
  config::Duration refresh_family_max_age;
  // How long a spent refresh token may still be presented without counting as reuse.
  config::Duration refresh_grace_window;
  // Failed password checks before a lockout.
  std::int64_t failed_logins_limit = 0;
  // How long a lockout lasts.
  config::Duration failed_logins_lockout_duration;
  // Proxies on this machine whose X-Forwarded-For entries name the client (server::ClientAddress).
  int trusted_proxy_hops = 1;
};

}  // namespace velmo::session
