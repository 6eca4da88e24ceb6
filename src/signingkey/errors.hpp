// The signingkey package keeps the access-token and webhook signing keys in the database, so that
// every server on one database signs and verifies with the same keys and a restart keeps them:
// the key rows and their states (store.hpp), the sealing of private keys at rest (seal.hpp), the
// rules of a key's life from staged to current to retired (service.hpp) and the background
// reload that brings every server's rings up to date (reloader.hpp).
//
// This header holds the package's fixed errors.
#pragma once

#include "base/error.hpp"

namespace velmo::signingkey {

// A staged key already waits in the ring; it must become current before another is staged.
inline constexpr Error ErrAlreadyStaged{"signingkey: a staged key already waits in the ring"};
// The ring name is neither "access" nor "webhook".
inline constexpr Error ErrUnknownRing{"signingkey: unknown ring"};
// The ring has no current key in the database.
inline constexpr Error ErrNoCurrentKey{"signingkey: the ring has no current key"};
// A stored key is encrypted and no key-encryption key is configured.
inline constexpr Error ErrSealedKey{
    "signingkey: a stored key is encrypted and KEY_ENCRYPTION_KEY is not set"};
// A stored key does not decrypt under the configured key-encryption key (wrong key or altered
// row).
inline constexpr Error ErrUnsealFailed{
    "signingkey: a stored key does not decrypt with KEY_ENCRYPTION_KEY"};
// The key-encryption key is not 32 bytes in base64.
inline constexpr Error ErrBadEncryptionKey{
    "signingkey: KEY_ENCRYPTION_KEY must be 32 bytes in base64"};

}  // namespace velmo::signingkey
