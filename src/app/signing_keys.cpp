/*
 * Builds the process's signing keys in a fixed order: the access ring, then a verifier over that
 * ring's published keys, then the webhook ring. Each ring comes from configured PEM text when that
 * text is non-empty, and otherwise from the stored keys, which are first ensured and then loaded.
 * The first failure is logged with its own message, and the build ends with nullopt; any rings
 * already built are dropped with `keys`.
 */
#include "app/signing_keys.hpp"

#include <utility>

namespace velmo::app {
namespace {

// The ring of a configured key, or of the stored keys when `pem` is empty; the fingerprint of the
// stored rows goes to `stored_fingerprint`.
Result<std::unique_ptr<token::KeyRing>> buildRing(std::string_view pem, signingkey::Ring ring,
                                                  const std::string& issuer,
                                                  signingkey::Service& stored,
                                                  const logs::Logger& log, const Clock& clock,
                                                  std::optional<std::string>& stored_fingerprint) {
  if (!pem.empty()) {
    VELMO_ASSIGN_OR_RETURN(auto signer, token::SignerFromPEM(pem, issuer, clock));
    return std::make_unique<token::KeyRing>(std::move(signer), kKeyRingRetention, clock);
  }
  const Context ctx;
  // EnsureCurrent runs before Load so that a ring with no current key gets one first. `made` tells
  // whether this call generated the key, and only then is "Signing key generated" logged.
  VELMO_ASSIGN_OR_RETURN(auto made, stored.EnsureCurrent(ctx, ring));
  VELMO_ASSIGN_OR_RETURN(auto loaded, stored.Load(ctx, ring));
  signingkey::LoadedRing& r = *loaded;
  if (made) {
    log.Info("Signing key generated",
             {{"ring", std::string(signingkey::RingName(ring))}, {"kid", r.current.KeyID()}});
  }
  // The constructor reads r.current before Replace moves it, so these two lines must stay in this
  // order. Replace then installs the current, staged and retired keys exactly as loaded from the
  // rows.
  auto out = std::make_unique<token::KeyRing>(r.current, kKeyRingRetention, clock);
  out->Replace(std::move(r.current), std::move(r.staged), std::move(r.retired));
  stored_fingerprint = std::move(r.fingerprint);
  return out;
}

}  // namespace

std::optional<signingKeys> buildSigningKeys(std::string_view token_pem,
                                            std::string_view webhook_pem, const std::string& issuer,
                                            signingkey::Service& stored, const logs::Logger& log,
                                            const Clock& clock) {
  signingKeys keys;

  auto access = buildRing(token_pem, signingkey::Ring::kAccess, issuer, stored, log, clock,
                          keys.access_stored);
  if (!access) {
    log.Error("Failed to initialise token signer", {logs::Err(access.status())});
    return std::nullopt;
  }
  keys.access = std::move(*access);

  auto verifier = token::NewVerifier(issuer, keys.access->JWKS(), clock);
  if (!verifier) {
    log.Error("Failed to initialise token verifier", {logs::Err(verifier.status())});
    return std::nullopt;
  }
  keys.verifier = std::make_unique<token::Verifier>(std::move(*verifier));

  auto webhook = buildRing(webhook_pem, signingkey::Ring::kWebhook, issuer, stored, log, clock,
                           keys.webhook_stored);
  if (!webhook) {
    log.Error("Failed to initialise webhook signer", {logs::Err(webhook.status())});
    return std::nullopt;
  }
  keys.webhook = std::move(*webhook);
  return keys;
}

}  // namespace velmo::app
