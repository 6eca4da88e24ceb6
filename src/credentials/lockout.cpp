#include "credentials/lockout.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/digest_key.hpp"
#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/security.hpp"

namespace velmo::credentials {
namespace {

// Each part is preceded by its length, so ("a:b", "c") and ("a", "b:c") never share a key.
// Nothing is trimmed or case-folded: each distinct address, realm and email counts on its own.
LockoutKey lockoutKey(std::string_view client_address, std::string_view realm_id,
                      std::string_view email) {
  std::string text;
  text.reserve(client_address.size() + realm_id.size() + email.size() + 24);
  for (std::string_view part : {client_address, realm_id, email}) {
    text.append(std::to_string(part.size())).append(":").append(part);
  }
  return MakeDigestKey(text);
}

class memoryAttemptStore final : public AttemptStore {
 public:
  memoryAttemptStore(int64_t allowed_failures, std::chrono::nanoseconds lockout_duration,
                     size_t capacity)
      : allowed_failures_(allowed_failures),
        lockout_duration_(std::chrono::duration_cast<TimePoint::duration>(lockout_duration)),
        capacity_(std::max<size_t>(capacity, 1)) {}

  Result<AttemptVerdict> Reserve(const Context&, const LockoutKey& key, TimePoint now) override {
    std::lock_guard lock(mu_);
    entry& e = touch(key, now);
    if (locked(e, now)) return AttemptVerdict::kLocked;
    // Failures still allowed before the key locks; after a lock has lapsed, one check at a time
    // decides whether it locks again.
    const int64_t left = std::max<int64_t>(allowed_failures_ - e.failures, 1);
    if (e.in_progress >= left) return AttemptVerdict::kBusy;
    ++e.in_progress;
    return AttemptVerdict::kReserved;
  }

  Result<bool> Finish(const Context&, const LockoutKey& key, bool failed, TimePoint now) override {
    std::lock_guard lock(mu_);
    // The entry may have been evicted meanwhile; a failure then starts a fresh count.
    entry& e = touch(key, now);
    if (e.in_progress > 0) --e.in_progress;
    if (!failed) return false;
    ++e.failures;
    if (e.failures < allowed_failures_) return false;
    const bool was_locked = locked(e, now);
    e.locked_until = now + lockout_duration_;
    if (e.lock_position == locked_.end()) {
      unlocked_.erase(e.position);
      e.position = unlocked_.end();
    } else {
      locked_.erase(e.lock_position);
    }
    e.lock_position = locked_.insert(locked_.end(), key);
    return !was_locked;
  }

  Status Cleanup(const Context&, TimePoint now) override {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& item) {
      const entry& e = item.second;
      if (now - e.last_seen <= lockout_duration_ || e.in_progress > 0) return false;
      unlink(e);
      return true;
    });
    return OkStatus();
  }

 private:
  struct entry {
    int64_t failures = 0;     // failed checks since the entry was created
    int64_t in_progress = 0;  // reserved checks not yet finished
    TimePoint locked_until;   // end of the current or last lockout; zero until the first
    TimePoint last_seen;      // latest attempt: reserved, refused or finished
    // Where the key sits: in unlocked_ (most recently used last) until its first lock, then in
    // locked_ (most recently locked last).
    std::list<LockoutKey>::iterator position;
    std::list<LockoutKey>::iterator lock_position;
  };

  bool locked(const entry& e, TimePoint now) const {
    return e.failures >= allowed_failures_ && now < e.locked_until;
  }

  void unlink(const entry& e) {
    if (e.lock_position != locked_.end()) locked_.erase(e.lock_position);
    if (e.position != unlocked_.end()) unlocked_.erase(e.position);
  }

  // The key's entry, created when missing (evicting one when full), marked as used now.
  entry& touch(const LockoutKey& key, TimePoint now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (entries_.size() >= capacity_) evictOne();
      it = entries_.emplace(key, entry{}).first;
      it->second.position = unlocked_.insert(unlocked_.end(), key);
      it->second.lock_position = locked_.end();
    } else if (it->second.position != unlocked_.end()) {
      unlocked_.splice(unlocked_.end(), unlocked_, it->second.position);
    }
    it->second.last_seen = now;
    return it->second;
  }

  void evictOne() {
    std::list<LockoutKey>& from = unlocked_.empty() ? locked_ : unlocked_;
    auto victim = entries_.find(from.front());
    unlink(victim->second);
    entries_.erase(victim);
  }

  const int64_t allowed_failures_;
  const TimePoint::duration lockout_duration_;
  const size_t capacity_;

  std::mutex mu_;
  std::unordered_map<LockoutKey, entry, DigestKeyHash> entries_;  // guarded by mu_
  std::list<LockoutKey> unlocked_;                                // guarded by mu_
  std::list<LockoutKey> locked_;                                  // guarded by mu_
};

}  // namespace

std::unique_ptr<AttemptStore> NewMemoryAttemptStore(int64_t allowed_failures,
                                                    std::chrono::nanoseconds lockout_duration,
                                                    size_t capacity) {
  return std::make_unique<memoryAttemptStore>(allowed_failures, lockout_duration, capacity);
}

Lockout::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}

Lockout::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->finish(key_, true);
}

void Lockout::Attempt::Succeeded() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->finish(key_, false);
}

void Lockout::Attempt::NotChecked() { Succeeded(); }

Lockout::Lockout(AttemptStore& store, const Clock& clock, std::chrono::nanoseconds cleanup_interval)
    : store_(store), clock_(clock) {
  if (cleanup_interval <= std::chrono::nanoseconds::zero()) return;
  cleaner_ = std::jthread([this, cleanup_interval](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    for (;;) {
      // Returns early only when the lockout is being destroyed.
      wake.wait_for(lock, stop, cleanup_interval, [&stop] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
      if (Status s = store_.Cleanup(Context(), clock_.Now()); !s.ok()) {
        logs::Process().Error("Failed to clean the lockout table", {logs::Err(s)});
      }
    }
  });
}

Lockout::~Lockout() {
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

Result<Lockout::Attempt> Lockout::Begin(const Context& ctx, std::string_view client_address,
                                        std::string_view realm_id, std::string_view email) {
  if (!IsUUID(realm_id) || email.size() > kLockoutMaxEmailBytes) return ErrUnauthorized;
  const LockoutKey key = lockoutKey(client_address, realm_id, email);
  Result<AttemptVerdict> verdict = store_.Reserve(ctx, key, clock_.Now());
  if (!verdict) return verdict.status();
  if (*verdict != AttemptVerdict::kReserved) return ErrLockedOut;
  return Attempt(this, key);
}

void Lockout::finish(const LockoutKey& key, bool failed) {
  // A check that has ended is recorded even when its request was cancelled meanwhile.
  Result<bool> locked = store_.Finish(Context(), key, failed, clock_.Now());
  if (!locked) {
    logs::Process().Error("Failed to record a password check", {logs::Err(locked.status())});
    return;
  }
  if (*locked) metrics::Lockouts().Inc();
}

}  // namespace velmo::credentials
