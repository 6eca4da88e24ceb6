/*
 * Builds API keys as the fixed prefix plus random base64url text, and derives their stored SHA-256
 * hex form.
 */
#include "apikey/apikey.hpp"

#include "base/encoding.hpp"

namespace velmo::apikey {
namespace {

constexpr size_t kRandomBytes = 32;

}  // namespace

Result<Key> Generate() {
  Key key;
  key.plaintext = std::string(kPrefix) + Base64URLEncode(RandomBytes(kRandomBytes));
  key.hash = Hash(key.plaintext);
  return key;
}

std::string Hash(std::string_view plaintext) { return HexEncode(SHA256(plaintext)); }

}  // namespace velmo::apikey
