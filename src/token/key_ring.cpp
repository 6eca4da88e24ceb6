#include "token/key_ring.hpp"

namespace velmo::token {

KeyRing::KeyRing(Signer current, std::chrono::nanoseconds retention, const Clock& clock)
    : current_(std::move(current)), retention_(retention), clock_(clock) {}

void KeyRing::Stage(Signer next) {
  next_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

Status KeyRing::Rotate() {
  if (!next_) return ErrNoStagedKey;
  previous_.push_back(retiredKey{std::move(current_), clock_.Now() + retention_});
  current_ = std::move(*next_);
  next_.reset();
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return OkStatus();
}

void KeyRing::Prune() {
  const TimePoint now = clock_.Now();
  if (std::erase_if(previous_, [now](const retiredKey& k) { return k.retireAt <= now; }) > 0) {
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

Result<std::string> KeyRing::Issue(const Claims& claims, std::chrono::nanoseconds ttl) const {
  return current_.Issue(claims, ttl);
}

Result<std::string> KeyRing::Sign(std::string_view payload) const { return current_.Sign(payload); }

token::JWKS KeyRing::JWKS() const {
  token::JWKS set;
  set.Keys.reserve(2 + previous_.size());
  set.Keys.push_back(current_.JWKS().Keys.front());
  if (next_) set.Keys.push_back(next_->JWKS().Keys.front());
  for (const retiredKey& k : previous_) set.Keys.push_back(k.signer.JWKS().Keys.front());
  return set;
}

}  // namespace velmo::token
