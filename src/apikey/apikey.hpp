// Package apikey: the plaintext form of API keys and the hash under which they are stored.
//
// A key is "vlm_sk_" followed by 32 random bytes in unpadded base64url (50 characters). Only
// the hash (SHA-256 of the whole key, lower-case hexadecimal) is ever stored; the plaintext is
// handed to the client once. Both functions are safe to call from many threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::apikey {

// The text every key begins with.
inline constexpr std::string_view kPrefix = "vlm_sk_";

// A fresh key and its stored form.
struct Key {
  std::string plaintext;
  std::string hash;
};

// Makes a new key from the cryptographic random source. The only possible failure is the
// random source's, and no partial key comes with it (the process's random source aborts rather
// than fail, so in practice this always succeeds).
Result<Key> Generate();

// The stored form of `plaintext`: 64 lower-case hexadecimal digits of its SHA-256. Takes any
// text, so a value that is not a key simply matches no stored hash.
std::string Hash(std::string_view plaintext);

}  // namespace velmo::apikey
