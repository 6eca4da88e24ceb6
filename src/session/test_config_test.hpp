// Session settings for tests: short lifetimes, a small lockout, the test issuer.
#pragma once

#include <chrono>

#include "session/config.hpp"

namespace velmo::session::testing {

inline Config TestConfig() {
  using namespace std::chrono_literals;
  Config cfg;
  cfg.Issuer = "iss";
  cfg.ConsoleAudience = "console";
  cfg.AccessExpiry = config::Duration(5min);
  cfg.RefreshTokenExpiry = config::Duration(168h);
  cfg.RefreshFamilyMaxAge = config::Duration(720h);
  cfg.RefreshGraceWindow = config::Duration(10s);
  return cfg;
}

}  // namespace velmo::session::testing
