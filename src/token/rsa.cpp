/*
 * Provides hashing and RSA PKCS#1 v1.5 signing and verifying over OpenSSL. digest hashes with one
 * of three digests fetched once. rsaContexts pools contexts set up for one key, one operation and
 * one hash. acquire takes a pooled context or builds a new one, and Sign and Verify give it back
 * after use. Every failure returns 0 or false and clears OpenSSL's error queue, so later calls on
 * the thread do not see stale errors.
 */
#include "token/rsa.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace velmo::token::detail {
namespace {

// Fetched once: an implicit fetch on every digest would take OpenSSL's method-store lock.
struct digests {
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
};

const EVP_MD* md(Hash hash) {
  // This function-local static is initialised once, and C++ guarantees that initialisation is
  // thread-safe.
  static const digests d;
  switch (hash) {
    case Hash::kSHA384:
      return d.sha384;
    case Hash::kSHA512:
      return d.sha512;
    // kSHA256, and any value not listed, falls through to SHA-256.
    case Hash::kSHA256:
      break;
  }
  return d.sha256;
}

}  // namespace

// Returns the digest's length, or 0 on failure. out must have room for the largest digest, which
// is 64 bytes for SHA-512.
size_t digest(Hash hash, std::string_view data, unsigned char* out) {
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md(hash), nullptr) != 1) {
    ERR_clear_error();
    return 0;
  }
  return n;
}

rsaContexts::~rsaContexts() {
  for (EVP_PKEY_CTX* ctx : free_) EVP_PKEY_CTX_free(ctx);
}

// The lock covers only the pool. A new context is created and initialised outside it, so
// concurrent misses build contexts in parallel.
EVP_PKEY_CTX* rsaContexts::acquire() const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_.empty()) {
      EVP_PKEY_CTX* ctx = free_.back();
      free_.pop_back();
      return ctx;
    }
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
  if (ctx == nullptr) return nullptr;
  const int init = op_ == Op::kSign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx);
  // A context is pooled only if its operation, padding and hash are all set. Otherwise it is freed
  // and nullptr is returned.
  if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, md(hash_)) != 1) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void rsaContexts::release(EVP_PKEY_CTX* ctx) const {
  std::lock_guard<std::mutex> lock(mu_);
  free_.push_back(ctx);
}

bool rsaContexts::Sign(const unsigned char* dgst, size_t dgst_len, std::string& sig) const {
  EVP_PKEY_CTX* ctx = acquire();
  if (ctx == nullptr) {
    ERR_clear_error();
    return false;
  }
  // The signature is appended after whatever sig already holds, such as a token's signing input.
  const size_t start = sig.size();
  // The key's maximum signature size, the modulus length in bytes, is reserved first.
  auto len = static_cast<size_t>(EVP_PKEY_get_size(key_));
  sig.resize(start + len);
  const bool ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data() + start), &len,
                                dgst, dgst_len) == 1;
  // This trims to the length actually written, or back to the original content when signing fails.
  sig.resize(ok ? start + len : start);
  if (ok) {
    release(ctx);
  } else {
    // A context that failed mid-operation is not trusted again.
    EVP_PKEY_CTX_free(ctx);
    ERR_clear_error();
  }
  return ok;
}

bool rsaContexts::Verify(const unsigned char* dgst, size_t dgst_len, std::string_view sig) const {
  EVP_PKEY_CTX* ctx = acquire();
  if (ctx == nullptr) {
    ERR_clear_error();
    return false;
  }
  const bool ok = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()),
                                  sig.size(), dgst, dgst_len) == 1;
  // A refused signature leaves the context as it was; only the error queue needs clearing.
  if (!ok) ERR_clear_error();
  release(ctx);
  return ok;
}

}  // namespace velmo::token::detail
