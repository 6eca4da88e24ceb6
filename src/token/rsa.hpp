// RSASSA-PKCS1-v1_5 over OpenSSL's EVP interface, shared by the signer and the verifier.
// Internal to the token package.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::token::detail {

enum class Hash { kSHA256, kSHA384, kSHA512 };

// The digest of `data` with `hash` into `out` (at least 64 bytes); returns its length, 0 on
// failure.
size_t digest(Hash hash, std::string_view data, unsigned char* out);

// Prepared signing or verifying contexts for one key and one hash. Setting a context up costs
// OpenSSL an algorithm fetch and parameter plumbing that is measurable next to an RSA public
// operation, so finished contexts are kept for reuse. Safe to call from many threads: each call
// takes a context of its own from the pool.
class rsaContexts {
 public:
  enum class Op { kSign, kVerify };
  rsaContexts(EVP_PKEY* key, Op op, Hash hash) : key_(key), op_(op), hash_(hash) {}
  ~rsaContexts();
  rsaContexts(const rsaContexts&) = delete;
  rsaContexts& operator=(const rsaContexts&) = delete;

  // Signs a digest made with this pool's hash; appends the signature to `sig`.
  bool Sign(const unsigned char* dgst, size_t dgst_len, std::string& sig) const;
  // True when `sig` is a valid signature of the digest.
  bool Verify(const unsigned char* dgst, size_t dgst_len, std::string_view sig) const;

 private:
  EVP_PKEY_CTX* acquire() const;
  void release(EVP_PKEY_CTX* ctx) const;

  EVP_PKEY* key_;  // owned by whoever owns this pool, outlives it
  Op op_;
  Hash hash_;
  mutable std::mutex mu_;
  mutable std::vector<EVP_PKEY_CTX*> free_;  // guarded by mu_
};

}  // namespace velmo::token::detail
