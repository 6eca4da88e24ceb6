// Private keys at rest: AES-256-GCM under the key-encryption key, bound to the key's ring and id
// so that a sealed key copied into another row does not open.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::signingkey {

// A 32-byte key-encryption key. Holds a secret: never log it.
class Sealer {
 public:
  // The key from its standard base64 text (padding optional). Fails with ErrBadEncryptionKey
  // unless the text decodes to exactly 32 bytes.
  static Result<Sealer> FromBase64(std::string_view text);

  // 12 random nonce bytes, the ciphertext of `plaintext`, then the 16-byte tag; `context` is
  // authenticated, not stored. Fails with a crypto error when OpenSSL refuses.
  Result<std::string> Seal(std::string_view plaintext, std::string_view context) const;
  // The plaintext of Seal's output for the same `context`. Fails with ErrUnsealFailed when the
  // text was sealed under another key or context, or was altered.
  Result<std::string> Open(std::string_view sealed, std::string_view context) const;

 private:
  explicit Sealer(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace velmo::signingkey
