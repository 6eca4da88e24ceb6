// Errors of the credential check.
#pragma once

#include "base/error.hpp"

namespace velmo::auth {

// The sign-in was refused: wrong credentials, unusable account, lockout, or an internal failure.
// Callers cannot tell these apart, on purpose.
inline constexpr Error ErrUnauthorized{"unauthorized"};

}  // namespace velmo::auth
