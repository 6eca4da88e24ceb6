// KeyRing: the signer in use, at most one staged successor and the signers it retired, so that
// a published key set covers a key change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "token/signer.hpp"

namespace velmo::token {

// Not locked: Stage, Rotate and Prune must not run while other threads read the ring. Once built
// and left alone, concurrent Current, Issue, Sign and JWKS calls are safe.
class KeyRing final : public KeySet {
 public:
  // A ring around `current` that keeps a replaced signer published for `retention`, reading
  // time from `clock` (which must outlive the ring).
  KeyRing(Signer current, std::chrono::nanoseconds retention, const Clock& clock = SystemClock());

  // The signer Issue and Sign use.
  const Signer& Current() const { return current_; }

  // Stages `next` as the successor: published at once, used for signing only after Rotate.
  // Replaces any signer staged before.
  void Stage(Signer next);

  // Retires the current signer (published until now + retention) and makes the staged one
  // current. Fails with ErrNoStagedKey, leaving the ring unchanged, when nothing is staged.
  Status Rotate();

  // Drops the retired signers whose time has come (retire time at or before now).
  void Prune();

  // Issue and Sign of the current signer.
  Result<std::string> Issue(const Claims& claims, std::chrono::nanoseconds ttl) const;
  Result<std::string> Sign(std::string_view payload) const;

  // The current key, then the staged one, then the retired ones in order of retirement.
  token::JWKS JWKS() const override;
  // A number that changes with every Stage, Rotate and Prune that changes JWKS(), so that readers
  // can keep the encoded set until it moves.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct retiredKey {
    Signer signer;
    TimePoint retireAt;
  };

  Signer current_;
  std::optional<Signer> next_;
  std::vector<retiredKey> previous_;
  std::chrono::nanoseconds retention_;
  const Clock& clock_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace velmo::token
