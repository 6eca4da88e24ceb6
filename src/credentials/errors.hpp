// Errors of the credential check.
#pragma once

#include "base/error.hpp"

namespace velmo::credentials {

// The sign-in was refused: wrong credentials, unusable account, lockout, or an internal failure.
// Callers cannot tell these apart, on purpose.
inline constexpr Error ErrUnauthorized{"unauthorized"};
// The key (client address, realm, email) is locked after too many failed passwords, or all the
// attempts it has left are already being checked.
inline constexpr Error ErrLockedOut{"too many failed attempts"};
// The password check could not start: the hashing queue is full. Answered 503, try again soon.
inline constexpr Error ErrOverloaded{"password checks overloaded"};

}  // namespace velmo::credentials
