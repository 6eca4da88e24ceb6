/*
 * Builds 16-byte keys by truncating a SHA-256 digest, and hashes a key by reading its first
 * sizeof(size_t) bytes.
 */
#include "base/digest_key.hpp"

#include <cstring>
#include <string>

#include "base/encoding.hpp"

namespace velmo {

DigestKey MakeDigestKey(std::string_view text) {
  const std::string digest = SHA256(text);
  DigestKey key;
  std::memcpy(key.data(), digest.data(), key.size());
  return key;
}

size_t DigestKeyHash::operator()(const DigestKey& key) const {
  size_t h;
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}

}  // namespace velmo
