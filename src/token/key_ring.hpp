// KeyRing: the signer in use, at most one staged successor and the signers it retired, so that
// a published key set covers a key change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "token/signer.hpp"

namespace velmo::token {

// A signer taken out of use, published until `RetireAt`.
struct RetiredKey {
  Signer key;
  TimePoint retire_at;
};

// Every operation is safe to call from many threads at once; a signing call uses the signer
// that was current when it started.
class KeyRing final : public KeySet, public TokenIssuer {
 public:
  // A ring around `current` that keeps a replaced signer published for `retention`, reading
  // time from `clock` (which must outlive the ring).
  KeyRing(Signer current, std::chrono::nanoseconds retention, const Clock& clock = SystemClock());

  // The signer Issue and Sign use at the moment of the call (a copy sharing the key).
  Signer Current() const;

  // Stages `next` as the successor: published at once, used for signing only after Rotate.
  // Replaces any signer staged before.
  void Stage(Signer next);

  // Retires the current signer (published until now + retention) and makes the staged one
  // current. Fails with ErrNoStagedKey, leaving the ring unchanged, when nothing is staged.
  Status Rotate();

  // Drops the retired signers whose time has come (retire time at or before now).
  void Prune();

  // Replaces the whole ring at once, as when another process changed the keys: `current` signs
  // from now on, `staged` (if any) is published, and `retired` are published until their times.
  void Replace(Signer current, std::optional<Signer> staged, std::vector<RetiredKey> retired);

  // Issue and Sign of the current signer.
  Result<std::string> Issue(const Claims& claims, std::chrono::nanoseconds ttl) const override;
  Result<std::string> Sign(std::string_view payload) const;

  // The current key, then the staged one, then the retired ones in order of retirement.
  token::JWKS JWKS() const override;
  // A number that changes with every Stage, Rotate, Prune and Replace that changes JWKS(), so
  // that readers can keep the encoded set until it moves.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  Signer current_;                    // guarded by mu_
  std::optional<Signer> next_;        // guarded by mu_
  std::vector<RetiredKey> previous_;  // guarded by mu_
  std::chrono::nanoseconds retention_;
  const Clock& clock_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace velmo::token
