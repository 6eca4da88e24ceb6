// The fixed error values of package email. Callers compare with Is(status, ErrX); wrapping keeps
// the identity.
#pragma once

#include "base/error.hpp"

namespace velmo::email {

// The token matches no row, was issued for the other purpose, is already used or has expired.
// The cases are deliberately not told apart.
inline constexpr Error ErrTokenInvalid{"email token invalid"};

}  // namespace velmo::email
