// The identity endpoints: HTTP in, HTTP out. Self-registration, the console account's own
// profile and erasure, and the self-service routes an app calls for its signed-in end user. The
// subject of every guarded route is the identity the access token names (recorded in the request
// context by the guard); no identity id is ever taken from the request. The handlers hold no
// state of their own; each sees what it needs through a narrow interface: one the identity
// service implements (service.hpp, reader.hpp), or one below for what adds to the service.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/identity.hpp"
#include "identity/reader.hpp"
#include "identity/service.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::identity {

// A console account erasing itself.
class SelfEraser {
 public:
  virtual ~SelfEraser() = default;
  // Deletes the identity after checking its password. Fails with ErrNotFound,
  // ErrInvalidCredentials, ErrOwnsRealms (the account stays) or another error. Safe to call from
  // many threads.
  virtual Status EraseSelf(const Context& ctx, std::string_view identity_id,
                           std::string_view current_password) = 0;
};

// An app's end user changing their password.
class AppPasswordChanger {
 public:
  virtual ~AppPasswordChanger() = default;
  // Replaces the password after checking the current one and ends every session of the identity.
  // Fails with ErrNotFound (not in the realm), ErrInvalidCredentials, or another error; an error
  // after the new password was stored leaves it in force. Safe to call from many threads.
  virtual Status ChangePassword(const Context& ctx, std::string_view realm_id,
                                std::string_view identity_id, std::string_view current_password,
                                std::string_view new_password) = 0;
};

// An app's end user erasing their account.
class AppIdentityEraser {
 public:
  virtual ~AppIdentityEraser() = default;
  // Deletes the identity after checking its password. Fails with ErrNotFound (not in the realm),
  // ErrInvalidCredentials, or another error (ErrOwnsRealms included). Safe to call from many
  // threads.
  virtual Status EraseUser(const Context& ctx, std::string_view realm_id,
                           std::string_view identity_id, std::string_view current_password) = 0;
};

// Every request body of these routes is read through this limit; a longer body is answered like
// one that does not decode.
inline constexpr size_t kBodyLimit = 1024;
// The longest display name, in Unicode code points after trimming.
inline constexpr size_t kMaxFullNameLength = 255;

// Each handler below holds a reference to what it is given, which must outlive the handle.
// Failures the client cannot act on are logged at error level on the request logger.

// POST /api/v1/register {"realm_id","email","password"}, no guard: 202 without a body, for a new
// address and a taken one alike; 400 "invalid request body" for an address CleanEmail refuses or
// a password CheckNewPassword refuses; 403 when the realm's registration is off, and alike for a
// realm id that names no realm.
server::Handle RegisterHandler(Registrar& registrar);

// GET /api/v1/me, behind the console guard: 200 with {"id","realm_id","email","email_verified"}
// of the signed-in identity; any failure to read it, not-found included, is 500
// {"error":"failed to load profile"}.
server::Handle MeHandler(Reader& reader);

// DELETE /api/v1/me {"current_password"}, behind the console guard: 204 once the signed-in
// account is erased; 403 for a wrong password, 409 while it still owns realms.
server::Handle DeleteMeHandler(SelfEraser& eraser);

// The app-mode routes, behind the app-mode guard: the subject is the token's identity within the
// realm of the API key's app; an identity of another realm is "user not found".

// GET /api/v1/me/profile: 200 with {"user_id","email","email_verified","full_name"}.
server::Handle SelfGetProfileHandler(AppProfileReader& profiles);
// PUT /api/v1/me/profile {"full_name"}: stores the trimmed name (empty clears it); 200 with the
// profile after the change.
server::Handle SelfSetProfileHandler(AppProfileWriter& profiles);
// PUT /api/v1/me/password {"current_password","new_password"}: 204; every session ends. A new
// password CheckNewPassword refuses is 400 "invalid request body" before anything else happens.
server::Handle SelfChangePasswordHandler(AppPasswordChanger& changer);
// DELETE /api/v1/me/account {"current_password"}: 204 once the account is erased.
server::Handle SelfEraseAccountHandler(AppIdentityEraser& eraser);

}  // namespace velmo::identity
