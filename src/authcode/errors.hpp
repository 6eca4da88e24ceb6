// The fixed error values of package authcode. Callers compare with Is(status, ErrX); wrapping
// keeps the identity.
#pragma once

#include "base/error.hpp"

namespace velmo::authcode {

// The code matches no stored hash, is already used, has expired, or was issued to another app or
// for another redirect URI. The cases are deliberately not told apart.
inline constexpr Error ErrCodeInvalid{"authorization code invalid"};

}  // namespace velmo::authcode
