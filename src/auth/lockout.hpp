// The credential service with its lockout table. Internal to package auth: other packages use
// Service and NewService (service.hpp); tests build it directly to drive time and clean-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "auth/service.hpp"

namespace velmo::auth::detail {

// How often the clean-up task removes quiet keys.
inline constexpr std::chrono::minutes kLockoutCleanupInterval{5};

// What the table keeps per key that has failed at least once.
struct lockoutEntry {
  int64_t failures = 0;   // failed attempts counted since the entry was created
  TimePoint lockedUntil;  // end of the current or last lockout; zero until the first
  TimePoint lastSeen;     // latest attempt for the key: failed, refused or successful
};

class service final : public Service {
 public:
  // Locks a key for `lockout_duration` once it has `allowed_failures` failures. With a positive
  // `cleanup_interval` a background thread calls cleanup() at that interval (first after one
  // interval) until the service is destroyed; with zero nothing runs in the background.
  service(Credentials& creds, int64_t allowed_failures,
          std::chrono::nanoseconds lockout_duration, const Clock& clock,
          std::chrono::nanoseconds cleanup_interval = kLockoutCleanupInterval);
  ~service() override;
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  Result<std::string> AuthorizeCredentials(const Context& ctx, std::string_view realm_id,
                                           std::string_view email, std::string_view password,
                                           std::string_view client_address) override;

  // Whether the key may try its password now; notes the attempt on an existing entry.
  bool allow(const std::string& key);
  // Counts a failure for the key and locks it when the count reaches the limit.
  void track(const std::string& key);
  // Removes every entry quiet for strictly longer than the lockout duration.
  void cleanup();

 private:
  Credentials& creds_;
  const int64_t allowed_failures_;
  const std::chrono::nanoseconds lockout_duration_;
  const Clock& clock_;

  std::mutex mu_;
  std::unordered_map<std::string, lockoutEntry> entries_;  // guarded by mu_

  // Declared last: started once everything it reads exists, stopped and joined first.
  std::jthread cleaner_;
};

}  // namespace velmo::auth::detail
