// Start-up of the signing keys: the access-token ring, the verifier over its keys and the webhook
// ring, from configured PEM keys or from the keys stored in the database.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "servicekit/logs/logger.hpp"
#include "signingkey/service.hpp"
#include "token/key_ring.hpp"
#include "token/verifier.hpp"

namespace velmo::app {

// Owned by the composition root for the life of the process, in dependency order.
struct signingKeys {
  std::unique_ptr<token::KeyRing> access;     // issues access tokens
  std::unique_ptr<token::Verifier> verifier;  // trusts the access ring's keys only
  std::unique_ptr<token::KeyRing> webhook;    // signs webhook deliveries
  // Set for a ring kept in the database: the fingerprint of the rows it was loaded from.
  std::optional<std::string> access_stored;
  std::optional<std::string> webhook_stored;
};

// How long a replaced key stays published by a ring with a configured key.
inline constexpr std::chrono::hours kKeyRingRetention{24};

// Builds each ring from its PEM text, or, when the text is empty, from the keys `stored` keeps
// (the first server to find a ring empty generates its key, logging "Signing key generated"
// {ring, kid}); then the verifier over the access ring's keys. On a failure logs the fatal line
// ("Failed to initialise token signer", "... token verifier", "... webhook signer") with the
// error on `log` and returns nullopt; the caller then ends the process with status 1.
std::optional<signingKeys> buildSigningKeys(std::string_view token_pem,
                                            std::string_view webhook_pem, const std::string& issuer,
                                            signingkey::Service& stored, const logs::Logger& log,
                                            const Clock& clock = SystemClock());

}  // namespace velmo::app
