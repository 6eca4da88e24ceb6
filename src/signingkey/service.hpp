// The rules of a signing key's life. A ring's first key is made by whichever server finds the
// ring empty; later keys are staged by an operator, published at once, made current once every
// server and every cache of the key set has had time to see them, and kept published as retired
// until the last token they signed has expired.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "signingkey/seal.hpp"
#include "signingkey/store.hpp"
#include "token/key_ring.hpp"
#include "token/signer.hpp"

namespace velmo::signingkey {

struct Lifetimes {
  // How long a staged key is published before it signs.
  std::chrono::nanoseconds publish_ahead{std::chrono::hours(1)};
  // How long a retired key stays published: the longest access-token life plus the time a
  // server may take to notice the change (one reload interval).
  std::chrono::nanoseconds retention{std::chrono::minutes(6)};
};

// One key as listed to an operator: no private key.
struct KeyInfo {
  Ring key_ring = Ring::kAccess;
  std::string key_id;
  State key_state = State::kStaged;
  bool sealed = false;
  TimePoint created;
  std::optional<TimePoint> promoted;
  std::optional<TimePoint> retired;
  // When a staged key becomes current, when a retired key is removed.
  std::optional<TimePoint> due;
};

// A ring as stored, ready for token::KeyRing::Replace.
struct LoadedRing {
  token::Signer current;
  std::optional<token::Signer> staged;
  std::vector<token::RetiredKey> retired;
  // The ids and states of the ring's keys: equal texts mean an unchanged ring.
  std::string fingerprint;
};

// Safe for concurrent use, also by several processes on one database.
class Service {
 public:
  // `sealer` null stores private keys unencrypted (and cannot open sealed ones). Signers carry
  // `issuer` and read `clock`; the store, sealer and clock must outlive the service.
  Service(Store& store, const Sealer* sealer, std::string issuer, Lifetimes lifetimes,
          const Clock& clock = SystemClock());

  // Gives `ring` a fresh current key when it has none. Returns whether this call made it (false
  // when it existed or another process made it at the same time). Fails with the store's or
  // the sealing's errors.
  Result<bool> EnsureCurrent(const Context& ctx, Ring ring);

  // Stages a fresh key in `ring` and returns it. Fails with ErrAlreadyStaged while a staged key
  // waits, or with the store's or the sealing's errors.
  Result<KeyInfo> Stage(const Context& ctx, Ring ring);

  // Every key of both rings, by ring, then oldest first.
  Result<std::vector<KeyInfo>> List(const Context& ctx);

  // Makes the staged keys that have been published long enough current and removes the retired
  // keys whose time is over, when any is due. Returns the number of keys promoted or retired.
  Result<int64_t> Advance(const Context& ctx);

  // Advances, then loads `ring` unless its fingerprint is `known` (nullopt then). Fails with
  // ErrNoCurrentKey, ErrSealedKey, ErrUnsealFailed, the token package's key errors, or a
  // mismatch between a stored key and its id.
  Result<std::optional<LoadedRing>> Load(const Context& ctx, Ring ring,
                                         std::string_view known = "");

 private:
  Result<token::Signer> open(const StoredKey& key) const;
  Result<StoredKey> generate(Ring ring, State state) const;
  bool due(const std::vector<StoredKey>& rows) const;
  KeyInfo info(const StoredKey& key) const;

  Store& store_;
  const Sealer* sealer_;
  std::string issuer_;
  Lifetimes lifetimes_;
  const Clock& clock_;
};

}  // namespace velmo::signingkey
