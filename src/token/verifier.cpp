#include "token/verifier.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "token/rsa.hpp"

namespace velmo::token {
namespace {

struct trustedKey {
  std::string kid;
  PKey key;
  // The header our own signers write for this key, encoded, with the following ".": a token that
  // starts with it needs no header parsing.
  std::string rs256_prefix;
  std::unique_ptr<detail::rsaContexts> rs256, rs384, rs512;
};

using json_t = nlohmann::json;

// The claim as seconds since the epoch, when it is a JSON number.
enum class numKind { kNone, kInt, kUint, kFloat };
struct numericDate {
  numKind kind = numKind::kNone;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

numericDate numericClaim(const json_t& claims, const char* name) {
  numericDate d;
  const auto it = claims.find(name);
  if (it == claims.end()) return d;
  switch (it->type()) {
    case json_t::value_t::number_integer: d.kind = numKind::kInt; d.i = it->get<int64_t>(); break;
    case json_t::value_t::number_unsigned: d.kind = numKind::kUint; d.u = it->get<uint64_t>(); break;
    case json_t::value_t::number_float: d.kind = numKind::kFloat; d.f = it->get<double>(); break;
    default: break;
  }
  return d;
}

// -1, 0 or 1 as `d` is before, at or after the instant `now`.
int compareToNow(const numericDate& d, TimePoint now) {
  using std::chrono::duration;
  using std::chrono::floor;
  using std::chrono::seconds;
  const int64_t now_s = floor<seconds>(now.time_since_epoch()).count();
  const bool whole = floor<seconds>(now.time_since_epoch()) == now.time_since_epoch();
  switch (d.kind) {
    case numKind::kInt:
      if (d.i < now_s) return -1;
      if (d.i > now_s) return 1;
      return whole ? 0 : -1;
    case numKind::kUint:
      if (d.u > static_cast<uint64_t>(INT64_MAX)) return 1;
      return compareToNow(numericDate{numKind::kInt, static_cast<int64_t>(d.u), 0, 0}, now);
    case numKind::kFloat: {
      const double n = duration<double>(now.time_since_epoch()).count();
      return d.f < n ? -1 : (d.f > n ? 1 : 0);
    }
    case numKind::kNone: break;
  }
  return 0;
}

const std::string* stringClaim(const json_t& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool audienceMatches(const json_t& claims, std::string_view audience) {
  const auto it = claims.find("aud");
  if (it == claims.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == audience;
  if (!it->is_array()) return false;
  bool found = false;
  for (const auto& a : *it) {
    if (!a.is_string()) return false;  // a malformed list is refused as a whole
    if (a.get_ref<const std::string&>() == audience) found = true;
  }
  return found;
}

}  // namespace

struct Verifier::State {
  std::string issuer;
  std::vector<std::unique_ptr<trustedKey>> keys;
  const Clock* clock = nullptr;

  const trustedKey* find(std::string_view kid) const {
    for (const auto& k : keys) {
      if (k->kid == kid) return k.get();
    }
    return nullptr;
  }
};

namespace detail {

Result<PKey> rsaPublicKey(const JWK& jwk) {
  if (jwk.Kty != "RSA") {
    return Status::WithText(ErrUnsupportedKeyType, "token: unsupported key type " + jwk.Kty);
  }
  auto n = Base64URLDecode(jwk.N);
  if (!n) return ErrBadKeyEncoding;
  auto e = Base64URLDecode(jwk.E);
  if (!e) return ErrBadKeyEncoding;
  if (e->size() > 8) e->erase(0, e->size() - 8);

  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()),
                           static_cast<int>(n->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()),
                           static_cast<int>(e->size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bn_n != nullptr && bn_e != nullptr && bld != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1 &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  ERR_clear_error();
  if (key == nullptr) return Status::WithText(ErrCrypto, "token: cannot build the RSA public key");
  return PKey(key);
}

}  // namespace detail

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

Result<Verifier> NewVerifier(std::string issuer, const JWKS& keys, const Clock& clock) {
  auto state = std::make_unique<Verifier::State>();
  for (const JWK& jwk : keys.Keys) {
    auto key = detail::rsaPublicKey(jwk);
    if (!key) return key.status();
    auto k = std::make_unique<trustedKey>();
    k->kid = jwk.Kid;
    k->key = std::move(*key);
    std::string header = R"({"alg":"RS256","kid":)";
    json::AppendString(header, k->kid);
    header += R"(,"typ":"JWT"})";
    k->rs256_prefix = Base64URLEncode(header) + ".";
    using detail::Hash;
    using Op = detail::rsaContexts::Op;
    k->rs256 = std::make_unique<detail::rsaContexts>(k->key.get(), Op::kVerify, Hash::kSHA256);
    k->rs384 = std::make_unique<detail::rsaContexts>(k->key.get(), Op::kVerify, Hash::kSHA384);
    k->rs512 = std::make_unique<detail::rsaContexts>(k->key.get(), Op::kVerify, Hash::kSHA512);

    bool replaced = false;
    for (auto& held : state->keys) {
      if (held->kid == k->kid) {
        held = std::move(k);
        replaced = true;
        break;
      }
    }
    if (!replaced) state->keys.push_back(std::move(k));
  }
  if (state->keys.empty()) return ErrNoKeys;
  state->issuer = std::move(issuer);
  state->clock = &clock;
  return Verifier(std::move(state));
}

Result<Claims> Verifier::Verify(std::string_view token, std::string_view audience) const {
  // 1. Three segments.
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return ErrInvalidToken;
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return ErrInvalidToken;
  }
  const std::string_view signing_input = token.substr(0, dot2);
  const std::string_view payload_segment = token.substr(dot1 + 1, dot2 - dot1 - 1);

  // 2-3. Algorithm and key, from the header.
  const trustedKey* key = nullptr;
  detail::Hash hash = detail::Hash::kSHA256;
  for (const auto& k : state_->keys) {
    if (token.size() > k->rs256_prefix.size() && token.starts_with(k->rs256_prefix) &&
        k->rs256_prefix.size() == dot1 + 1) {
      key = k.get();
      break;
    }
  }
  if (key == nullptr) {
    auto header_text = Base64URLDecode(token.substr(0, dot1));
    if (!header_text) return ErrInvalidToken;
    json_t header;
    if (!json::Parse(*header_text, header) || !header.is_object()) return ErrInvalidToken;
    const std::string* alg = stringClaim(header, "alg");
    if (alg == nullptr) return ErrInvalidToken;
    if (*alg == "RS256") {
      hash = detail::Hash::kSHA256;
    } else if (*alg == "RS384") {
      hash = detail::Hash::kSHA384;
    } else if (*alg == "RS512") {
      hash = detail::Hash::kSHA512;
    } else {
      return ErrInvalidToken;
    }
    const std::string* kid = stringClaim(header, "kid");
    if (kid == nullptr) return ErrInvalidToken;
    key = state_->find(*kid);
    if (key == nullptr) return ErrInvalidToken;
  }

  // 4. Signature.
  auto sig = Base64URLDecode(token.substr(dot2 + 1));
  if (!sig) return ErrInvalidToken;
  unsigned char dgst[EVP_MAX_MD_SIZE];
  const size_t dgst_len = detail::digest(hash, signing_input, dgst);
  if (dgst_len == 0) return ErrInvalidToken;
  const detail::rsaContexts& contexts = hash == detail::Hash::kSHA256   ? *key->rs256
                                        : hash == detail::Hash::kSHA384 ? *key->rs384
                                                                        : *key->rs512;
  if (!contexts.Verify(dgst, dgst_len, *sig)) return ErrInvalidToken;

  // Only a signed claim set is parsed.
  auto payload = Base64URLDecode(payload_segment);
  if (!payload) return ErrInvalidToken;
  json_t claims;
  if (!json::Parse(*payload, claims) || !claims.is_object()) return ErrInvalidToken;

  // 5. Time window, without allowance for clock skew.
  const TimePoint now = state_->clock->Now();
  const numericDate exp = numericClaim(claims, "exp");
  if (exp.kind == numKind::kNone || compareToNow(exp, now) <= 0) return ErrInvalidToken;
  if (claims.contains("nbf")) {
    const numericDate nbf = numericClaim(claims, "nbf");
    if (nbf.kind == numKind::kNone || compareToNow(nbf, now) > 0) return ErrInvalidToken;
  }

  // 6-8. Issuer, audience, subject and family.
  const std::string* iss = stringClaim(claims, "iss");
  if (iss == nullptr || *iss != state_->issuer) return ErrInvalidToken;
  if (!audienceMatches(claims, audience)) return ErrInvalidToken;
  const std::string* sub = stringClaim(claims, "sub");
  if (sub == nullptr || sub->empty()) return ErrInvalidToken;
  const std::string* family = stringClaim(claims, "family_id");
  if (family == nullptr || family->empty()) return ErrInvalidToken;
  const std::string* realm = stringClaim(claims, "realm");

  // 9.
  return Claims{*sub, std::string(audience), *family, realm != nullptr ? *realm : std::string()};
}

}  // namespace velmo::token
