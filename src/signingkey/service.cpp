#include "signingkey/service.hpp"

#include "signingkey/errors.hpp"

namespace velmo::signingkey {
namespace {

// What a sealed key is bound to: moving it to another row makes it fail to open.
std::string sealContext(const StoredKey& key) {
  return "velmo signing key " + std::string(RingName(key.key_ring)) + " " + key.key_id;
}

}  // namespace

std::string_view RingName(Ring ring) { return ring == Ring::kAccess ? "access" : "webhook"; }

Result<Ring> ParseRing(std::string_view name) {
  if (name == "access") return Ring::kAccess;
  if (name == "webhook") return Ring::kWebhook;
  return ErrUnknownRing;
}

std::string_view StateName(State state) {
  switch (state) {
    case State::kStaged:
      return "staged";
    case State::kCurrent:
      return "current";
    case State::kRetired:
      break;
  }
  return "retired";
}

Service::Service(Store& store, const Sealer* sealer, std::string issuer, Lifetimes lifetimes,
                 const Clock& clock)
    : store_(store),
      sealer_(sealer),
      issuer_(std::move(issuer)),
      lifetimes_(lifetimes),
      clock_(clock) {}

Result<StoredKey> Service::generate(Ring ring, State state) const {
  VELMO_ASSIGN_OR_RETURN(auto signer, token::SignerFromPEM("", issuer_, clock_));
  VELMO_ASSIGN_OR_RETURN(auto pem, token::PrivateKeyPEM(signer));
  StoredKey key{ring, signer.KeyID(), state, std::move(pem), false, clock_.Now(), {}, {}};
  if (sealer_ != nullptr) {
    VELMO_ASSIGN_OR_RETURN(auto sealed, sealer_->Seal(key.private_key, sealContext(key)));
    key.private_key = std::move(sealed);
    key.sealed = true;
  }
  return key;
}

Result<token::Signer> Service::open(const StoredKey& key) const {
  std::string pem;
  if (key.sealed) {
    if (sealer_ == nullptr) return ErrSealedKey;
    VELMO_ASSIGN_OR_RETURN(auto opened, sealer_->Open(key.private_key, sealContext(key)));
    pem = std::move(opened);
  } else {
    pem = key.private_key;
  }
  VELMO_ASSIGN_OR_RETURN(token::Signer signer, token::SignerFromPEM(pem, issuer_, clock_));
  if (signer.KeyID() != key.key_id) {
    return Status::Message("signingkey: stored key " + key.key_id + " has another key id");
  }
  return signer;
}

KeyInfo Service::info(const StoredKey& key) const {
  KeyInfo out{key.key_ring, key.key_id,   key.key_state, key.sealed,
              key.created,  key.promoted, key.retired,   std::nullopt};
  if (key.key_state == State::kStaged) out.due = key.created + lifetimes_.publish_ahead;
  if (key.key_state == State::kRetired && key.retired) {
    out.due = *key.retired + lifetimes_.retention;
  }
  return out;
}

bool Service::due(const std::vector<StoredKey>& rows) const {
  const TimePoint now = clock_.Now();
  for (const StoredKey& k : rows) {
    const KeyInfo i = info(k);
    if (k.key_state != State::kCurrent && i.due && *i.due <= now) return true;
  }
  return false;
}

Result<bool> Service::EnsureCurrent(const Context& ctx, Ring ring) {
  VELMO_ASSIGN_OR_RETURN(auto rows, store_.List(ctx));
  for (const StoredKey& k : rows) {
    if (k.key_ring == ring && k.key_state == State::kCurrent) return false;
  }
  VELMO_ASSIGN_OR_RETURN(auto key, generate(ring, State::kCurrent));
  return store_.InsertCurrent(ctx, key);
}

Result<KeyInfo> Service::Stage(const Context& ctx, Ring ring) {
  VELMO_ASSIGN_OR_RETURN(auto key, generate(ring, State::kStaged));
  VELMO_RETURN_IF_ERROR(store_.InsertStaged(ctx, key));
  return info(key);
}

Result<std::vector<KeyInfo>> Service::List(const Context& ctx) {
  VELMO_ASSIGN_OR_RETURN(auto rows, store_.List(ctx));
  std::vector<KeyInfo> out;
  out.reserve(rows.size());
  for (const StoredKey& k : rows) out.push_back(info(k));
  return out;
}

Result<int64_t> Service::Advance(const Context& ctx) {
  VELMO_ASSIGN_OR_RETURN(auto rows, store_.List(ctx));
  if (!due(rows)) return 0;
  const TimePoint now = clock_.Now();
  return store_.Advance(ctx, now, now - lifetimes_.publish_ahead, now - lifetimes_.retention);
}

Result<std::optional<LoadedRing>> Service::Load(const Context& ctx, Ring ring,
                                                std::string_view known) {
  if (auto advanced = Advance(ctx); !advanced) return advanced.status();
  VELMO_ASSIGN_OR_RETURN(auto rows, store_.List(ctx));
  // Never empty, so that a ring without keys differs from an unknown one.
  std::string fingerprint = std::string(RingName(ring)) + ":";
  for (const StoredKey& k : rows) {
    if (k.key_ring != ring) continue;
    fingerprint += k.key_id + "=" + std::string(StateName(k.key_state)) + ";";
  }
  if (fingerprint == known) return std::optional<LoadedRing>();

  std::optional<token::Signer> current, staged;
  std::vector<token::RetiredKey> retired;
  for (const StoredKey& k : rows) {
    if (k.key_ring != ring) continue;
    VELMO_ASSIGN_OR_RETURN(auto signer, open(k));
    switch (k.key_state) {
      case State::kCurrent:
        current = std::move(signer);
        break;
      case State::kStaged:
        staged = std::move(signer);
        break;
      case State::kRetired:
        retired.push_back({std::move(signer), info(k).due.value_or(clock_.Now())});
        break;
    }
  }
  if (!current) return ErrNoCurrentKey;
  return std::optional<LoadedRing>(LoadedRing{std::move(*current), std::move(staged),
                                              std::move(retired), std::move(fingerprint)});
}

}  // namespace velmo::signingkey
