// The metrics operators alert on attacks with: sign-in outcomes, lockouts, rate-limit refusals,
// refresh-token reuse, the password-hashing queue and the database pool. Each is registered in
// DefaultRegistry() on first use and never destroyed; RegisterSecurityMetrics() touches them all
// so that every series shows from the first scrape.
#pragma once

#include <string_view>

#include "servicekit/metrics/registry.hpp"

namespace velmo::metrics {

// The outcomes velmo_login_attempts_total counts.
inline constexpr std::string_view kLoginSuccess = "success";
inline constexpr std::string_view kLoginInvalid = "invalid";
inline constexpr std::string_view kLoginLocked = "locked";
inline constexpr std::string_view kLoginRateLimited = "rate_limited";
inline constexpr std::string_view kLoginOverloaded = "overloaded";

// velmo_login_attempts_total{result}: password sign-ins by outcome (one of the kLogin* values).
Counter& LoginAttempts(std::string_view result);
// velmo_lockouts_total: keys that became locked.
Counter& Lockouts();
// velmo_rate_limited_total{route}: requests refused by a rate limit, by route group.
Counter& RateLimited(std::string_view route);
// velmo_refresh_reuse_detected_total: spent refresh tokens presented again (family revoked).
Counter& RefreshReuseDetected();
// velmo_password_queue_depth: password checks waiting for a hashing slot.
Gauge& PasswordQueueDepth();
// velmo_db_pool_connections{state}: open database connections, "in_use" or "idle".
Gauge& DBPoolConnections(std::string_view state);

// Registers every family above with its fixed series.
void RegisterSecurityMetrics();

}  // namespace velmo::metrics
