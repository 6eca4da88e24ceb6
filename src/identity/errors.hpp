// The fixed error values of package identity. Callers compare with Is(status, ErrX); wrapping
// keeps the identity.
#pragma once

#include "base/error.hpp"

namespace velmo::identity {

// A single-row read or update matched no row, or a delete removed none.
inline constexpr Error ErrNotFound{"identity not found"};
// The realm already holds the email (any unique violation of the identity table).
inline constexpr Error ErrEmailTaken{"email already registered in realm"};
// A realm still names the identity as its owner, so it cannot be deleted.
// A page cursor that this service did not hand out.
inline constexpr Error ErrInvalidCursor{"invalid cursor"};
inline constexpr Error ErrOwnsRealms{"identity still owns realms"};

// The email/password pair did not authenticate, or a confirming password was wrong.
inline constexpr Error ErrInvalidCredentials{"invalid credentials"};
// An address that CleanEmail refuses.
inline constexpr Error ErrInvalidEmail{"invalid email address"};
// A new password that CheckNewPassword refuses.
inline constexpr Error ErrPasswordPolicy{
    "password must be at least 8 characters and at most 72 bytes, without NUL"};
// The realm's self-registration toggle is off.
inline constexpr Error ErrRegistrationDisabled{"registration disabled for realm"};

// Password hashing errors. bcrypt reads at most 72 bytes and the C interface stops at a NUL byte,
// so both are refused rather than silently hashing a shorter password.
inline constexpr Error ErrPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};
inline constexpr Error ErrPasswordHasNul{"bcrypt: password contains a NUL byte"};
inline constexpr Error ErrHashFailed{"bcrypt: hashing failed"};
// A stored hash that is not a well-formed bcrypt hash.
inline constexpr Error ErrHashMalformed{"bcrypt: malformed hash"};
// The password does not produce the stored hash.
inline constexpr Error ErrPasswordMismatch{"bcrypt: password does not match hash"};
// Every hashing slot is busy and the queue for them is full: try again shortly (503).
inline constexpr Error ErrHashOverloaded{"bcrypt: hashing queue full"};

}  // namespace velmo::identity
