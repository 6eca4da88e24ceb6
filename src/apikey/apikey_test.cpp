/*
 * Checks the key format, uniqueness over 64 draws, and that Hash is the plain hex SHA-256 of its
 * input.
 */
#include "apikey/apikey.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velmo::apikey {
namespace {

// Accepts only the base64url alphabet, so '=', '+' and '/' fail the check.
bool IsBase64URL(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

TEST(APIKeyTest, GeneratedKeysHaveTheFormatAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Result<Key> key = Generate();
    ASSERT_TRUE(key.ok());
    SCOPED_TRACE(key->plaintext);
    // 7 prefix characters plus 43 for 32 bytes in unpadded base64url (256 bits / 6, rounded up).
    ASSERT_EQ(key->plaintext.size(), 50u);
    EXPECT_TRUE(key->plaintext.starts_with("vlm_sk_"));
    for (char c : key->plaintext.substr(kPrefix.size())) EXPECT_TRUE(IsBase64URL(c)) << c;
    EXPECT_EQ(key->hash, Hash(key->plaintext));
    // A repeat among the 64 keys makes insert's second flag false.
    EXPECT_TRUE(seen.insert(key->plaintext).second);
  }
}

TEST(APIKeyTest, HashIsLowerHexSHA256OfTheWholeText) {
  const struct {
    std::string_view text;
    std::string_view hash;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // The prefix is part of what is hashed.
      {"vlm_sk_", "9af8aa83b48e78918032e8c1f8edfc388e2a0310f8d1bc6d7e9e9db23893c8d7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Hash(c.text), c.hash);
  }
}

}  // namespace
}  // namespace velmo::apikey
