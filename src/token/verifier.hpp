// Verifier: checks access tokens against a fixed set of trusted public keys and one issuer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "token/signer.hpp"

namespace velmo::token {

// The issuer is fixed at construction, the trusted keys may be replaced with Trust; Verify and
// Trust are safe to call from many threads at once.
class Verifier {
 public:
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  // The claims of `token` when it is a compact JWS signed with RS256, RS384 or RS512 by a key
  // this verifier holds (named by "kid"), unexpired ("exp" required, strictly in the future; "nbf"
  // not in the future), issued by our issuer, for `audience` ("aud" a string or an array of
  // strings), with non-empty string "sub" and "family_id". The result's audience is `audience`;
  // realm_id is "realm" and scope is "scope" when those claims are strings, else empty. Every
  // refusal is ErrInvalidToken, whatever the reason.
  Result<Claims> Verify(std::string_view token, std::string_view audience) const;

  // From now on trusts exactly the keys of `keys` (as NewVerifier does); a Verify already under
  // way finishes with the keys it started with. Fails like NewVerifier, leaving the trusted keys
  // unchanged.
  Status Trust(const JWKS& keys);

  struct State;

 private:
  friend Result<Verifier> NewVerifier(std::string issuer, const JWKS& keys, const Clock& clock);
  struct holder;
  explicit Verifier(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state() const;
  std::unique_ptr<holder> holder_;
};

// A verifier trusting every key of `keys` (a later key with the same id replaces an earlier one)
// and requiring "iss" to equal `issuer`; `clock` must outlive it. Fails with the conversion error
// of a key (ErrUnsupportedKeyType, ErrBadKeyEncoding, ErrCrypto) or ErrNoKeys.
Result<Verifier> NewVerifier(std::string issuer, const JWKS& keys,
                             const Clock& clock = SystemClock());

namespace detail {

// The RSA public key a key-set entry describes. Fails with ErrUnsupportedKeyType ("token:
// unsupported key type " and the type) unless kty is "RSA", ErrBadKeyEncoding when n or e is not
// unpadded base64url, ErrCrypto when OpenSSL refuses the numbers.
Result<PKey> rsaPublicKey(const JWK& jwk);

}  // namespace detail
}  // namespace velmo::token
