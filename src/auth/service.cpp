/*
 * Wraps detail::service, passing it the config's failed-login limit, the lockout duration
 * unwrapped with value(), and the clock.
 */
#include "auth/service.hpp"

#include "auth/lockout.hpp"

namespace velmo::auth {

std::unique_ptr<Service> NewService(Credentials& creds, const Config& config,
                                    const Clock& clock) {
  return std::make_unique<detail::service>(creds, config.FailedLoginsLimit,
                                           config.FailedLoginsLockoutDuration.value(), clock);
}

}  // namespace velmo::auth
