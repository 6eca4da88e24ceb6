/*
 * Guards a Credentials check with a failure table keyed by client address, realm and email.
 * AuthorizeCredentials asks allow() first and refuses a locked key without calling creds_. It
 * calls track() after any failed check. An optional background thread runs cleanup() to drop idle
 * entries. All table access happens under mu_.
 */
#include "auth/lockout.hpp"

#include <condition_variable>
#include <utility>

#include "servicekit/logs/logger.hpp"

namespace velmo::auth::detail {
namespace {

// Nothing is trimmed or case-folded: each distinct address, realm and email counts on its own.
std::string lockoutKey(std::string_view client_address, std::string_view realm_id,
                       std::string_view email) {
  std::string key;
  key.reserve(client_address.size() + realm_id.size() + email.size() + 2);
  key.append(client_address).append(":").append(realm_id).append(":").append(email);
  return key;
}

}  // namespace

service::service(Credentials& creds, int64_t allowed_failures,
                 std::chrono::nanoseconds lockout_duration, const Clock& clock,
                 std::chrono::nanoseconds cleanup_interval)
    : creds_(creds),
      allowed_failures_(allowed_failures),
      lockout_duration_(lockout_duration),
      clock_(clock) {
  if (cleanup_interval <= std::chrono::nanoseconds::zero()) return;
  // The mutex and condition variable here exist only for waiting; the stop token ends the wait as
  // soon as the destructor requests a stop.
  cleaner_ = std::jthread([this, cleanup_interval](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    for (;;) {
      // Returns early only when the service is being destroyed.
      wake.wait_for(lock, stop, cleanup_interval, [&stop] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
      cleanup();
    }
  });
}

service::~service() {
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

// An unknown key is allowed without creating an entry, so successes alone never fill the table. An
// existing entry's lastSeen moves even when the attempt is allowed, which keeps the entry from
// cleanup.
bool service::allow(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return true;
  TimePoint now = clock_.Now();
  lockoutEntry& entry = it->second;
  entry.lastSeen = now;
  // Failures are never reset, by a success or by time. With allowed_failures 3, once the lockout
  // ends, the fourth failure locks the key again at once.
  return !(entry.failures >= allowed_failures_ && now < entry.lockedUntil);
}

void service::track(const std::string& key) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  lockoutEntry& entry = entries_[key];
  entry.lastSeen = now;
  ++entry.failures;
  if (entry.failures >= allowed_failures_) {
    entry.lockedUntil = now + std::chrono::duration_cast<TimePoint::duration>(lockout_duration_);
  }
}

// A failure sets lockedUntil to its own lastSeen plus the duration, so an entry quiet for longer
// than that has passed its lockout when removed.
void service::cleanup() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  std::erase_if(entries_, [&](const auto& item) {
    return now - item.second.lastSeen > lockout_duration_;
  });
}

Result<std::string> service::AuthorizeCredentials(const Context& ctx, std::string_view realm_id,
                                                  std::string_view email,
                                                  std::string_view password,
                                                  std::string_view client_address) {
  const std::string key = lockoutKey(client_address, realm_id, email);
  if (!allow(key)) {
    logs::FromContext(ctx).Error("Locked out due to many password failures",
                                 {{"realm_id", realm_id}});
    return ErrUnauthorized;
  }
  // Outside the lock: the check is slow, and concurrent attempts of one key are each allowed and
  // each counted.
  Result<std::string> id = creds_.Authenticate(ctx, realm_id, email, password);
  if (id.ok()) return id;
  // Any error from the check is counted, internal failures included, and reaches the caller as
  // ErrUnauthorized.
  track(key);
  logs::FromContext(ctx).Error("Credential check failed",
                               {logs::Err(id.status()), {"realm_id", realm_id}});
  return ErrUnauthorized;
}

}  // namespace velmo::auth::detail
