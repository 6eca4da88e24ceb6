/*
 * Checks compact JWS tokens signed with RS256, RS384 or RS512 against one issuer and a set of RSA
 * public keys built from a JWKS. buildState turns each JWK into a trustedKey holding its OpenSSL
 * key, one prepared context set per hash, and its encoded RS256 header prefix. Verifier keeps the
 * resulting State behind a mutex-guarded shared_ptr, and Trust replaces it whole. Verify takes one
 * snapshot of that State and splits the token. It picks the key by header prefix or by parsing the
 * header, and checks the signature. Only then does it stream the payload through claimReader to
 * test time, issuer, audience, subject and family.
 */
#include "token/verifier.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "token/rsa.hpp"

namespace velmo::token {
namespace {

// One trusted key, owned by State. buildState fills every field once, and Verify chooses among the
// three context sets by the algorithm the header names.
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
// Only the member that matches kind holds the claim's value. kNone stands for an absent claim or a
// non-number one, which Verify refuses for exp, and for nbf when it is present.
struct numericDate {
  numKind kind = numKind::kNone;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

// -1, 0 or 1 as `d` is before, at or after the instant `now`.
int compareToNow(const numericDate& d, TimePoint now) {
  using std::chrono::duration;
  using std::chrono::floor;
  using std::chrono::seconds;
  // Whole seconds of now, rounded down, so a fractional now still falls in the second it lies in.
  const int64_t now_s = floor<seconds>(now.time_since_epoch()).count();
  // True when now has no fraction of a second. Only then is an integer claim equal to now_s
  // exactly now; otherwise now lies past it.
  const bool whole = floor<seconds>(now.time_since_epoch()) == now.time_since_epoch();
  switch (d.kind) {
    case numKind::kInt:
      if (d.i < now_s) return -1;
      if (d.i > now_s) return 1;
      // For example, d.i = 100 and now = 100.5 s give now_s = 100 and whole false, so the claim
      // lies before now and the result is -1. At now = 100.0 s the result is 0.
      return whole ? 0 : -1;
    case numKind::kUint:
      // A value above INT64_MAX lies after any now that now_s can express. Smaller values are
      // compared as signed seconds.
      if (d.u > static_cast<uint64_t>(INT64_MAX)) return 1;
      return compareToNow(numericDate{numKind::kInt, static_cast<int64_t>(d.u), 0, 0}, now);
    case numKind::kFloat: {
      // Fractional claims are compared with now as a double count of seconds, fraction included.
      // For example, exp 1700000000.5 against now 1700000000 gives 1.
      const double n = duration<double>(now.time_since_epoch()).count();
      return d.f < n ? -1 : (d.f > n ? 1 : 0);
    }
    case numKind::kNone:
      break;
  }
  return 0;
}

const std::string* stringClaim(const json_t& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// Reads the members of a claim set that verification looks at, straight from nlohmann's event
// stream: building a document tree costs more than the rest of verification beside the RSA
// operation. Semantics match parsing into a document: the text must be one JSON object, and of
// repeated members the last one counts.
class claimReader {
 public:
  using number_integer_t = json_t::number_integer_t;
  using number_unsigned_t = json_t::number_unsigned_t;
  using number_float_t = json_t::number_float_t;
  using string_t = json_t::string_t;
  using binary_t = json_t::binary_t;

  explicit claimReader(std::string_view audience) : audience_(audience) {}

  // Each holds the last top-level value of its claim. nbf_present separates an absent nbf, which
  // passes, from an nbf of the wrong type, which Verify refuses.
  numericDate exp, nbf;
  bool nbf_present = false;
  // nullopt: absent or not a string
  std::optional<std::string> iss, sub, family_id, realm, scope;
  bool audience_ok = false;  // "aud" is our audience or a list of strings holding it

  // SAX events.
  bool null() { return scalar(value{}); }
  bool boolean(bool) { return scalar(value{}); }
  bool number_integer(number_integer_t v) { return scalar(value{numKind::kInt, v}); }
  bool number_unsigned(number_unsigned_t v) { return scalar(value{numKind::kUint, 0, v}); }
  bool number_float(number_float_t v, const string_t&) {
    return scalar(value{numKind::kFloat, 0, 0, v});
  }
  bool string(string_t& v) { return scalar(value{numKind::kNone, 0, 0, 0, &v}); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) {
    // An array directly under "aud" is the only container read element by element. It starts a
    // fresh audience check, so of repeated "aud" members only the last counts.
    if (depth_ == 1 && slot_ == slot::kAud) {
      in_audience_ = true;
      audience_ok = false;
      audience_bad_ = false;
      ++depth_;
      return true;
    }
    return open(false);
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // Only top-level keys select a slot. Keys of nested objects leave slot_ alone, and the next
    // top-level value always follows its own key.
    if (depth_ == 1) slot_ = slotOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  // Passes when the single string, or some list element, equals ours and no list element was a
  // non-string. So ["console",1] fails.
  bool audienceMatched() const { return audience_ok && !audience_bad_; }

 private:
  enum class slot { kNone, kExp, kNbf, kIss, kAud, kSub, kFamily, kRealm, kScope };
  // Carries any event's value to scalar: num plus i, u or f for numbers, str for strings, and all
  // empty for null, booleans and containers.
  struct value {
    numKind num = numKind::kNone;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    const std::string* str = nullptr;
  };

  static slot slotOf(std::string_view k) {
    if (k == "exp") return slot::kExp;
    if (k == "nbf") return slot::kNbf;
    if (k == "iss") return slot::kIss;
    if (k == "aud") return slot::kAud;
    if (k == "sub") return slot::kSub;
    if (k == "family_id") return slot::kFamily;
    if (k == "realm") return slot::kRealm;
    if (k == "scope") return slot::kScope;
    return slot::kNone;
  }

  // A value that is neither a number nor a string (containers included) in the current slot.
  bool scalar(const value& v) {
    if (depth_ == 0) return false;  // the claim set must be an object
    // Elements of an "aud" array. A matching string sets audience_ok, and any non-string sets
    // audience_bad_ for the rest of that list, whatever the order.
    if (in_audience_ && depth_ == 2) {
      if (v.str == nullptr) {
        audience_bad_ = true;
      } else if (*v.str == audience_) {
        audience_ok = true;
      }
      return true;
    }
    // Values nested below the claim set's own members belong to other claims and are skipped.
    if (depth_ != 1) return true;
    // Copies the string, or gives nullopt for any other type. A wrongly typed claim therefore
    // counts as absent, and a later repeat overwrites an earlier one.
    auto text = [&]() -> std::optional<std::string> {
      if (v.str == nullptr) return std::nullopt;
      return *v.str;
    };
    switch (slot_) {
      case slot::kExp:
        exp = numericDate{v.num, v.i, v.u, v.f};
        break;
      case slot::kNbf:
        nbf_present = true;
        nbf = numericDate{v.num, v.i, v.u, v.f};
        break;
      case slot::kIss:
        iss = text();
        break;
      case slot::kSub:
        sub = text();
        break;
      case slot::kFamily:
        family_id = text();
        break;
      case slot::kRealm:
        realm = text();
        break;
      case slot::kScope:
        scope = text();
        break;
      case slot::kAud:
        // A single audience string resets both flags, so an earlier "aud" member, string or list,
        // no longer counts.
        audience_bad_ = v.str == nullptr;
        audience_ok = v.str != nullptr && *v.str == audience_;
        break;
      case slot::kNone:
        break;
    }
    return true;
  }

  // depth_ counts open containers: 1 inside the claim set, 2 inside a container held by a
  // top-level member.
  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return false;  // the claim set must be an object
      ++depth_;
      return true;
    }
    // A container inside an "aud" array is a non-string element, so [["console"]] fails.
    if (in_audience_ && depth_ == 2) audience_bad_ = true;
    if (depth_ == 1) scalar(value{});  // a container where a claim belongs: wrong type
    ++depth_;
    return true;
  }

  // Back at depth 1 any "aud" array has ended, so later values at depth 2 are no longer audience
  // elements.
  bool close() {
    --depth_;
    if (depth_ == 1) in_audience_ = false;
    return true;
  }

  std::string_view audience_;
  int depth_ = 0;
  slot slot_ = slot::kNone;
  bool in_audience_ = false;
  bool audience_bad_ = false;
};

}  // namespace

// Not changed after buildState returns it. A Verify holding it keeps using it after Trust installs
// another, and keys holds at most one entry per kid.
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
  if (jwk.kty != "RSA") {
    return Status::WithText(ErrUnsupportedKeyType, "token: unsupported key type " + jwk.kty);
  }
  auto n = Base64URLDecode(jwk.n);
  if (!n) return ErrBadKeyEncoding;
  auto e = Base64URLDecode(jwk.e);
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
  // Each step runs only if the previous ones succeeded. On any failure key stays nullptr, and the
  // objects made so far are freed below, since these OpenSSL free functions accept nullptr.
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
  // Empties the OpenSSL error queue filled during the attempt, so a later, unrelated OpenSSL call
  // on this thread does not report those errors.
  ERR_clear_error();
  if (key == nullptr) return Status::WithText(ErrCrypto, "token: cannot build the RSA public key");
  return PKey(key);
}

}  // namespace detail

// std::mutex cannot move, so it lives behind holder_ and Verifier can use defaulted moves. mu is
// held only to copy or replace state, never during a verification.
struct Verifier::holder {
  mutable std::mutex mu;
  std::shared_ptr<const State> state;  // guarded by mu
};

namespace {

// One key that fails conversion fails the whole set, even after good keys; for example, {rsa, ec}
// fails with ErrUnsupportedKeyType. The clock is kept by address.
Result<std::shared_ptr<Verifier::State>> buildState(std::string issuer, const JWKS& keys,
                                                    const Clock& clock) {
  auto state = std::make_shared<Verifier::State>();
  for (const JWK& jwk : keys.keys) {
    VELMO_ASSIGN_OR_RETURN(auto key, detail::rsaPublicKey(jwk));
    auto k = std::make_unique<trustedKey>();
    k->kid = jwk.kid;
    k->key = std::move(key);
    // The prefix is the base64url form of {"alg":"RS256","kid":<kid as a JSON string>,"typ":"JWT"}
    // plus the dot that ends the header segment.
    std::string header = R"({"alg":"RS256","kid":)";
    json::AppendString(header, k->kid);
    header += R"(,"typ":"JWT"})";
    k->rs256_prefix = Base64URLEncode(header) + ".";
    using detail::Hash;
    using Op = detail::rsaContexts::Op;
    k->rs256 = std::make_unique<detail::rsaContexts>(k->key.get(), Op::kVerify, Hash::kSHA256);
    k->rs384 = std::make_unique<detail::rsaContexts>(k->key.get(), Op::kVerify, Hash::kSHA384);
    k->rs512 = std::make_unique<detail::rsaContexts>(k->key.get(), Op::kVerify, Hash::kSHA512);

    // A repeated kid replaces the held key in its place, so the last entry with that kid wins.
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
  // Deduplication never empties a non-empty list, so this fires only for a JWKS without keys.
  if (state->keys.empty()) return ErrNoKeys;
  state->issuer = std::move(issuer);
  state->clock = &clock;
  return state;
}

}  // namespace

Verifier::Verifier(std::shared_ptr<const State> state) : holder_(std::make_unique<holder>()) {
  holder_->state = std::move(state);
}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

// Copies the pointer under the lock. The caller's reference then keeps that State alive without
// holding the lock.
std::shared_ptr<const Verifier::State> Verifier::state() const {
  std::lock_guard lock(holder_->mu);
  return holder_->state;
}

Result<Verifier> NewVerifier(std::string issuer, const JWKS& keys, const Clock& clock) {
  VELMO_ASSIGN_OR_RETURN(auto state, buildState(std::move(issuer), keys, clock));
  return Verifier(std::move(state));
}

Status Verifier::Trust(const JWKS& keys) {
  const std::shared_ptr<const State> old = state();
  // Built from the old issuer and clock outside the lock, so verifications go on meanwhile. On
  // failure nothing is replaced, and of two concurrent Trust calls the later swap stands.
  VELMO_ASSIGN_OR_RETURN(auto next, buildState(old->issuer, keys, *old->clock));
  std::lock_guard lock(holder_->mu);
  holder_->state = std::move(next);
  return OkStatus();
}

Result<Claims> Verifier::Verify(std::string_view token, std::string_view audience) const {
  // Held for the whole check, so that a key replaced meanwhile stays alive.
  const std::shared_ptr<const State> keys = state();
  // 1. Three segments.
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return ErrInvalidToken;
  const size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are required. Fewer or more fail before any decoding, so a trailing ".AAAA"
  // is refused here.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return ErrInvalidToken;
  }
  // The signature covers header.payload exactly as sent, so these bytes are hashed undecoded.
  const std::string_view signing_input = token.substr(0, dot2);
  const std::string_view payload_segment = token.substr(dot1 + 1, dot2 - dot1 - 1);

  // 2-3. Algorithm and key, from the header.
  const trustedKey* key = nullptr;
  detail::Hash hash = detail::Hash::kSHA256;
  for (const auto& k : keys->keys) {
    // Fast path: the header segment is exactly the text our signers write for this kid, so alg is
    // RS256 and hash keeps its default. Requiring the prefix length to equal dot1 + 1 makes the
    // match end at the first dot.
    if (token.size() > k->rs256_prefix.size() && token.starts_with(k->rs256_prefix) &&
        k->rs256_prefix.size() == dot1 + 1) {
      key = k.get();
      break;
    }
  }
  if (key == nullptr) {
    // Any other header is decoded and parsed. alg must equal one of the three names exactly, so
    // "rs256", "none", "HS256" and "PS256" are refused.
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
    // The kid is looked up in the snapshot, so a Trust call meanwhile does not change the outcome.
    key = keys->find(*kid);
    if (key == nullptr) return ErrInvalidToken;
  }

  // 4. Signature.
  auto sig = Base64URLDecode(token.substr(dot2 + 1));
  if (!sig) return ErrInvalidToken;
  unsigned char dgst[EVP_MAX_MD_SIZE];
  const size_t dgst_len = detail::digest(hash, signing_input, dgst);
  if (dgst_len == 0) return ErrInvalidToken;
  // The context set follows the alg the header names, so a signature made with a different hash
  // does not verify.
  const detail::rsaContexts& contexts = hash == detail::Hash::kSHA256   ? *key->rs256
                                        : hash == detail::Hash::kSHA384 ? *key->rs384
                                                                        : *key->rs512;
  if (!contexts.Verify(dgst, dgst_len, *sig)) return ErrInvalidToken;

  // Only a signed claim set is parsed.
  auto payload = Base64URLDecode(payload_segment);
  if (!payload) return ErrInvalidToken;
  claimReader claims(audience);
  // Parsing only after the signature check means only claim text signed by a trusted key reaches
  // the reader.
  if (!json_t::sax_parse(*payload, &claims)) return ErrInvalidToken;

  // 5. Time window, without allowance for clock skew.
  const TimePoint now = keys->clock->Now();
  // exp must be a number strictly after now. A result of 0 (exp equal to now) or -1 refuses.
  if (claims.exp.kind == numKind::kNone || compareToNow(claims.exp, now) <= 0) {
    return ErrInvalidToken;
  }
  // An absent nbf passes. A present nbf must be a number not after now, so nbf equal to now
  // passes.
  if (claims.nbf_present &&
      (claims.nbf.kind == numKind::kNone || compareToNow(claims.nbf, now) > 0)) {
    return ErrInvalidToken;
  }

  // 6-8. Issuer, audience, subject and family.
  if (!claims.iss || *claims.iss != keys->issuer) return ErrInvalidToken;
  if (!claims.audienceMatched()) return ErrInvalidToken;
  // A wrongly typed sub or family_id was stored as nullopt, so it is refused like an absent one.
  if (!claims.sub || claims.sub->empty()) return ErrInvalidToken;
  if (!claims.family_id || claims.family_id->empty()) return ErrInvalidToken;

  // 9.
  return Claims{std::move(*claims.sub), std::string(audience), std::move(*claims.family_id),
                claims.realm ? std::move(*claims.realm) : std::string(),
                claims.scope ? std::move(*claims.scope) : std::string()};
}

}  // namespace velmo::token
