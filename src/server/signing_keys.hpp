// Start-up of the signing keys: the access-token signer, the verifier over its key, the webhook
// signer and the two key rings the key-set route publishes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "servicekit/logs/logger.hpp"
#include "token/key_ring.hpp"
#include "token/signer.hpp"
#include "token/verifier.hpp"

namespace velmo::server_main {

// Owned by the composition root for the life of the process, in dependency order.
struct signingKeys {
  std::unique_ptr<token::Signer> access;
  std::unique_ptr<token::Verifier> verifier;  // trusts the access key only
  std::unique_ptr<token::Signer> webhook;
  std::unique_ptr<token::KeyRing> access_ring;
  std::unique_ptr<token::KeyRing> webhook_ring;
};

// How long a replaced key stays published by either ring.
inline constexpr std::chrono::hours kKeyRingRetention{24};

// Builds the signers from the PEM texts (an empty text generates a key, with a warning that it
// will not survive a restart), the verifier from `issuer` and the access signer's own key set,
// and one ring around each signer. On a failure logs the fatal line ("Failed to initialise token
// signer", "... token verifier", "... webhook signer") with the error on `log` and returns
// nullopt; the caller then ends the process with status 1.
std::optional<signingKeys> buildSigningKeys(std::string_view token_pem,
                                            std::string_view webhook_pem, const std::string& issuer,
                                            const logs::Logger& log,
                                            const Clock& clock = SystemClock());

}  // namespace velmo::server_main
