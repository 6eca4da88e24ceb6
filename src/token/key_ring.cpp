/*
 * Keeps the ring's signers under one mutex and bumps an atomic generation after every change to
 * the published set, so readers can cache the encoded set. Signing copies the current signer under
 * the lock and signs on the copy outside it.
 */
#include "token/key_ring.hpp"

namespace velmo::token {

KeyRing::KeyRing(Signer current, std::chrono::nanoseconds retention, const Clock& clock)
    : current_(std::move(current)), retention_(retention), clock_(clock) {}

Signer KeyRing::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void KeyRing::Stage(Signer next) {
  std::lock_guard lock(mu_);
  next_ = std::move(next);
  // The bump happens under the lock, after the change is made, so a reader that sees the new
  // generation also finds the new key.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

Status KeyRing::Rotate() {
  std::lock_guard lock(mu_);
  if (!next_) return ErrNoStagedKey;
  // The retire time is fixed at rotation: with a 24h retention, rotating at T publishes the old
  // key until T+24h.
  previous_.push_back(RetiredKey{std::move(current_), clock_.Now() + retention_});
  current_ = std::move(*next_);
  next_.reset();
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return OkStatus();
}

void KeyRing::Prune() {
  // The time is read once, before locking, and every retired key is compared against that one
  // instant.
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  // The generation moves only when something was removed, so a Prune that changes nothing leaves
  // cached bodies valid.
  if (std::erase_if(previous_, [now](const RetiredKey& k) { return k.retire_at <= now; }) > 0) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void KeyRing::Replace(Signer current, std::optional<Signer> staged,
                      std::vector<RetiredKey> retired) {
  std::lock_guard lock(mu_);
  current_ = std::move(current);
  next_ = std::move(staged);
  previous_ = std::move(retired);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

// The signing itself runs outside the lock on a copy, so a slow signature never holds up a
// replacement or another signer.
Result<std::string> KeyRing::Issue(const Claims& claims, std::chrono::nanoseconds ttl) const {
  return Current().Issue(claims, ttl);
}

Result<std::string> KeyRing::Sign(std::string_view payload) const {
  return Current().Sign(payload);
}

token::JWKS KeyRing::JWKS() const {
  std::lock_guard lock(mu_);
  token::JWKS set;
  // The reserve covers the current key, a possible staged key and every retired key.
  set.keys.reserve(2 + previous_.size());
  set.keys.push_back(current_.JWKS().keys.front());
  if (next_) set.keys.push_back(next_->JWKS().keys.front());
  for (const RetiredKey& k : previous_) set.keys.push_back(k.key.JWKS().keys.front());
  return set;
}

}  // namespace velmo::token
