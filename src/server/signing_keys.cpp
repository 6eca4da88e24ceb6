/*
 * Builds the process's signing material in order: the access-token signer, then a verifier from
 * that signer's JWKS, then the webhook signer, then a key ring around each signer. The first
 * failure is logged and yields nullopt, so start-up gets either every key or none.
 */
#include "server/signing_keys.hpp"

#include <utility>

namespace velmo::server_main {

std::optional<signingKeys> buildSigningKeys(std::string_view token_pem,
                                            std::string_view webhook_pem, const std::string& issuer,
                                            const logs::Logger& log, const Clock& clock) {
  signingKeys keys;

  auto access = token::SignerFromPEM(token_pem, issuer, clock);
  if (!access) {
    log.Error("Failed to initialise token signer", {logs::Err(access.status())});
    return std::nullopt;
  }
  // An empty PEM is accepted and gives an ephemeral key, so only this warning makes that visible.
  if (token_pem.empty()) {
    log.Warn(
        "No TOKEN_PRIVATE_KEY configured; using an ephemeral signing key (tokens will not "
        "survive a restart)");
  }
  keys.access = std::make_unique<token::Signer>(std::move(*access));

  // The verifier trusts the access signer's published keys, so it can only be built after that
  // signer exists.
  auto verifier = token::NewVerifier(issuer, keys.access->JWKS(), clock);
  if (!verifier) {
    log.Error("Failed to initialise token verifier", {logs::Err(verifier.status())});
    return std::nullopt;
  }
  keys.verifier = std::make_unique<token::Verifier>(std::move(*verifier));

  auto webhook = token::SignerFromPEM(webhook_pem, issuer, clock);
  if (!webhook) {
    log.Error("Failed to initialise webhook signer", {logs::Err(webhook.status())});
    return std::nullopt;
  }
  // The webhook key follows the same rule: an empty PEM yields an ephemeral key and only a
  // warning.
  if (webhook_pem.empty()) {
    log.Warn(
        "No WEBHOOK_PRIVATE_KEY configured; using an ephemeral webhook signing key (signatures "
        "will not survive a restart)");
  }
  keys.webhook = std::make_unique<token::Signer>(std::move(*webhook));

  // Because the signers sit behind unique_ptrs, their addresses stay the same when keys is moved
  // out on return.
  keys.access_ring = std::make_unique<token::KeyRing>(*keys.access, kKeyRingRetention, clock);
  keys.webhook_ring = std::make_unique<token::KeyRing>(*keys.webhook, kKeyRingRetention, clock);
  return keys;
}

}  // namespace velmo::server_main
