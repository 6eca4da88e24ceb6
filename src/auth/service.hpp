// The credential check: every password sign-in goes through AuthorizeCredentials. Around the
// identity service's password check it keeps an in-memory table of failed attempts per client
// address, realm and email; after too many failures the key is locked out for a while and
// further attempts are refused without looking at the password. The table lives in this process
// only: a restart clears it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "auth/config.hpp"
#include "auth/errors.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::auth {

// The password check the credential service builds on (the identity service, through an adapter
// of the server).
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The id of the realm's identity with this email and password. Any error counts as a failed
  // attempt. Must be safe for concurrent use.
  virtual Result<std::string> Authenticate(const Context& ctx, std::string_view realm_id,
                                           std::string_view email,
                                           std::string_view password) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // The identity id for this realm, email and password, tried from `client_address`. The only
  // error is ErrUnauthorized: for a wrong password, an unusable account, a failure of the check
  // itself, and for a key (address, realm, email) that is locked out after too many failures.
  // Safe for concurrent use.
  virtual Result<std::string> AuthorizeCredentials(const Context& ctx, std::string_view realm_id,
                                                   std::string_view email,
                                                   std::string_view password,
                                                   std::string_view client_address) = 0;
};

// The credential service over `creds` (which must outlive it), locking a key for
// config.FailedLoginsLockoutDuration after config.FailedLoginsLimit failures. Starts the lockout
// table's clean-up, every 5 minutes, on a background thread that ends with the service.
std::unique_ptr<Service> NewService(Credentials& creds, const Config& config,
                                    const Clock& clock = SystemClock());

}  // namespace velmo::auth
