/*
 * Makes refresh tokens as base64url text of 32 random bytes, and stores only the base64url SHA-256
 * of that text.
 */
#include "session/refresh.hpp"

#include "base/encoding.hpp"

namespace velmo::session {

namespace {
constexpr size_t kRefreshTokenBytes = 32;
}  // namespace

Result<NewToken> newRefreshToken() {
  NewToken t;
  t.plaintext = Base64URLEncode(RandomBytes(kRefreshTokenBytes));
  t.hash = hashRefreshToken(t.plaintext);
  return t;
}

std::string hashRefreshToken(std::string_view plaintext) {
  return Base64URLEncode(SHA256(plaintext));
}

}  // namespace velmo::session
