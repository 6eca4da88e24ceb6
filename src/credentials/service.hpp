// The credential check: every password sign-in goes through AuthorizeCredentials. Around the
// identity service's password check it counts attempts per client address, realm and email in
// the lockout (lockout.hpp); after too many failures the key is locked out for a while and
// further attempts are refused without looking at the password.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/admission.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "credentials/errors.hpp"
#include "credentials/lockout.hpp"

namespace velmo::credentials {

// The password check the credential service builds on (the identity service, through an adapter
// of the server).
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The id of the realm's identity with this email and password. Fails with ErrOverloaded when
  // the check could not start (nothing was looked at); any other error counts as a failed
  // attempt. Must be safe for concurrent use.
  virtual Result<std::string> Authenticate(const Context& ctx, std::string_view realm_id,
                                           std::string_view email, std::string_view password) = 0;
  // True when a check started now would fail with ErrOverloaded (no room to wait for hashing):
  // asked before anything is counted or read. A check may still be refused when others got in
  // between. Must be safe for concurrent use and never block.
  virtual bool Overloaded() const { return false; }
  // A place for a request on its way to Authenticate, taken before its other work; refused when
  // as many requests already hold one as checks can run and wait. Never blocks.
  virtual Admission Admit() const { return Admission::Unbounded(); }
};

class Service {
 public:
  virtual ~Service() = default;
  // The identity id for this realm, email and password, tried from `client_address`. Fails with
  // ErrOverloaded when the password check could not start (answer 503), and otherwise only with
  // ErrUnauthorized: for a wrong password, an unusable account, a failure of the check itself,
  // and for a key (address, realm, email) that is locked out after too many failures or whose
  // remaining attempts are all in progress. Safe for concurrent use.
  virtual Result<std::string> AuthorizeCredentials(const Context& ctx, std::string_view realm_id,
                                                   std::string_view email,
                                                   std::string_view password,
                                                   std::string_view client_address) = 0;
  // True when AuthorizeCredentials called now would fail with ErrOverloaded before counting or
  // reading anything. Safe for concurrent use; never blocks.
  virtual bool Overloaded() const { return false; }
  // A place for a sign-in request, taken as it arrives and held until it is answered: when none
  // is left the request is answered 503 without any other work (see Credentials::Admit).
  virtual Admission Admit() const { return Admission::Unbounded(); }
};

// The credential service over `creds` and `lockout` (which must outlive it).
std::unique_ptr<Service> NewService(Credentials& creds, Lockout& lockout);

}  // namespace velmo::credentials
