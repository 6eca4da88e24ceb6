// Session settings for tests: short lifetimes, a small lockout, the test issuer.
#pragma once

#include <chrono>

#include "session/session_config.hpp"

namespace velmo::session::testing {

inline Config TestConfig() {
  using namespace std::chrono_literals;
  Config cfg;
  cfg.issuer = "iss";
  cfg.console_audience = "console";
  cfg.access_expiry = config::Duration(5min);
  cfg.refresh_token_expiry = config::Duration(168h);
  cfg.refresh_family_max_age = config::Duration(720h);
  cfg.refresh_grace_window = config::Duration(10s);
  return cfg;
}

}  // namespace velmo::session::testing
