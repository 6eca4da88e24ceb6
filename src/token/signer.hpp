// The token package: RSA signers that issue RS256 access tokens and sign webhook payloads, key
// rings that publish a key change, the verifier the request guards call, and the key-set and
// discovery endpoints through which apps learn how to check our tokens and signatures.
//
// This header holds the signing side: the claims of an access token, the published key shapes
// (JWK, JWKS, KeySet) and Signer.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "token/errors.hpp"

namespace velmo::token {

// The contents of an access token: the input of Issue and the result of Verify.
struct Claims {
  std::string subject;    // the identity id ("sub")
  std::string audience;   // "aud"
  std::string family_id;  // the refresh-token family ("family_id")
  std::string realm_id;   // "realm"
  std::string scope;      // "scope" (space-separated), written only when not empty
};

// One published public key. Every member is always written, in this order.
struct JWK {
  std::string kty;
  std::string use;
  std::string alg;
  std::string kid;
  std::string n;  // modulus, unsigned big-endian, unpadded base64url
  std::string e;  // public exponent, big-endian without leading zero bytes, unpadded base64url
};

// A key set, written as {"keys":[...]}.
struct JWKS {
  std::vector<JWK> keys;
};

// The compact JSON text of a key set (no trailing line break).
std::string EncodeJWKS(const JWKS& set);

// Something that publishes public keys. Implementations are safe for concurrent JWKS calls.
class KeySet {
 public:
  virtual ~KeySet() = default;
  virtual token::JWKS JWKS() const = 0;
};

// Something that issues access tokens: a signer, or a key ring on behalf of its current signer.
// Implementations are safe for concurrent Issue calls.
class TokenIssuer {
 public:
  virtual ~TokenIssuer() = default;
  // A compact RS256 access token carrying `claims`, "iat" = now and "exp" = now + ttl. Fails
  // with ErrCrypto when OpenSSL refuses.
  virtual Result<std::string> Issue(const Claims& claims, std::chrono::nanoseconds ttl) const = 0;
};

struct PKeyFree {
  void operator()(EVP_PKEY* key) const noexcept;
};
// An owned OpenSSL key.
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// One RSA private key with its key id and the issuer written into every token. Immutable once
// built; copies share the key. Every operation is safe to call from many threads at once.
class Signer final : public KeySet, public TokenIssuer {
 public:
  // The key id: the RFC 7638 SHA-256 thumbprint of the public key, unpadded base64url.
  const std::string& KeyID() const;
  const std::string& Issuer() const;

  // The SHA-256 digest of `payload` signed with RSASSA-PKCS1-v1_5, as unpadded base64url (342
  // characters for a 2048-bit key). Fails with ErrCrypto when OpenSSL refuses.
  Result<std::string> Sign(std::string_view payload) const;

  // A compact RS256 access token carrying `claims`, this signer's issuer, "iat" = now and
  // "exp" = now + ttl, both in whole seconds (fractions cut off). Reads the clock once. Fails
  // with ErrCrypto when OpenSSL refuses.
  Result<std::string> Issue(const Claims& claims, std::chrono::nanoseconds ttl) const override;

  // A compact RS256 token whose claim set is exactly `payload` (a JSON object, taken as given),
  // under the same header as Issue's. For tokens other than access tokens (ID tokens). Fails
  // with ErrCrypto when OpenSSL refuses.
  Result<std::string> SignJWT(std::string_view payload) const;

  // A set holding this signer's single public key.
  token::JWKS JWKS() const override;

  // The public key (shared with the signer; the verifier and tests read it).
  EVP_PKEY* Key() const;

  struct State;

 private:
  friend Result<Signer> NewSigner(PKey key, std::string issuer, const Clock& clock);
  explicit Signer(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Builds a signer around `key` (an RSA private key), computing its key id. Fails with ErrNilKey
// when `key` is null, ErrNotRSA for another kind of key.
Result<Signer> NewSigner(PKey key, std::string issuer, const Clock& clock = SystemClock());

// Builds a signer from PEM text (the text itself, not a path). An empty text generates a fresh
// 2048-bit RSA key with exponent 65537 that lives only in memory. Fails with the errors of
// parseRSAPrivateKey and NewSigner, or ErrCrypto when key generation fails.
Result<Signer> SignerFromPEM(std::string_view pem, std::string issuer,
                             const Clock& clock = SystemClock());

// The signer's private key as PKCS#8 PEM text, for storing it where another process can load it
// with SignerFromPEM. The text is a secret. Fails with ErrCrypto when OpenSSL refuses.
Result<std::string> PrivateKeyPEM(const Signer& signer);

namespace detail {

// Decodes the first PEM block of `pem` (whatever its label; text before it is skipped, later
// blocks are ignored) and reads it as a PKCS#1 RSA key, else as a PKCS#8 key. Fails with
// ErrNoPEMBlock, ErrBadPrivateKey (neither form) or ErrNotRSA (a PKCS#8 key of another kind).
Result<PKey> parseRSAPrivateKey(std::string_view pem);

// The RFC 7638 thumbprint of an RSA key given its encoded "e" and "n" members.
std::string thumbprint(std::string_view e, std::string_view n);

}  // namespace detail
}  // namespace velmo::token
