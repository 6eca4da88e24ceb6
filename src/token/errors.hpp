// The token package's fixed errors. Callers compare with Is(status, token::ErrX).
#pragma once

#include "base/error.hpp"

namespace velmo::token {

// Every reason Verify refuses a token; the reason itself is deliberately not passed on.
inline constexpr Error ErrInvalidToken{"invalid token"};

inline constexpr Error ErrNoPEMBlock{"token: no PEM block in private key"};
inline constexpr Error ErrNotRSA{"token: private key is not RSA"};
inline constexpr Error ErrNilKey{"token: nil private key"};
// The PKCS#8 parser's refusal when a block is neither PKCS#1 RSA nor PKCS#8.
inline constexpr Error ErrBadPrivateKey{"token: private key is neither PKCS#1 nor PKCS#8"};

inline constexpr Error ErrNoStagedKey{"token: no staged key to rotate to"};

// Carries its own text: "token: unsupported key type " followed by the key type.
inline constexpr Error ErrUnsupportedKeyType{"token: unsupported key type"};
inline constexpr Error ErrBadKeyEncoding{"token: key member is not unpadded base64url"};
inline constexpr Error ErrNoKeys{"token: JWKS has no keys"};

// An OpenSSL operation failed (key generation, signing); the text names the step.
inline constexpr Error ErrCrypto{"token: crypto operation failed"};

}  // namespace velmo::token
