#include "token/signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <charconv>
#include <optional>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "token/rsa.hpp"

namespace velmo::token {

struct Signer::State {
  PKey key;
  std::string kid;
  std::string issuer;
  // base64url({"alg":"RS256","kid":...,"typ":"JWT"}) and ".": the same for every token.
  std::string header_prefix;
  JWK jwk;
  const Clock* clock = nullptr;
  std::unique_ptr<detail::rsaContexts> contexts;
};

void PKeyFree::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }

namespace {

// The big-endian bytes of an RSA key parameter, without leading zero bytes.
std::optional<std::string> bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Exponents are published as 64-bit values: the low eight bytes, leading zeros dropped, at least
// one byte kept.
std::string exponentBytes(std::string e) {
  if (e.size() > 8) e.erase(0, e.size() - 8);
  size_t zeros = 0;
  while (zeros + 1 < e.size() && e[zeros] == '\0') ++zeros;
  e.erase(0, zeros);
  if (e.empty()) e.assign(1, '\0');
  return e;
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One PEM block found in a text: its decoded bytes.
struct pemBlock {
  std::string bytes;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first well-formed PEM block of `text`. A BEGIN line counts only at the start of a line;
// a malformed block (unmatched END, bad base64) is skipped and the search goes on after it.
std::optional<pemBlock> decodePEM(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  size_t from = 0;
  while (true) {
    size_t at = text.find(kBegin, from);
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') {
      at = text.find(kBegin, at + 1);
    }
    if (at == std::string_view::npos) return std::nullopt;
    from = at + kBegin.size();

    size_t eol = text.find('\n', from);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view type_line = trimRight(text.substr(from, eol - from));
    if (type_line.size() < kDashes.size() || !type_line.ends_with(kDashes)) continue;
    const std::string_view label = type_line.substr(0, type_line.size() - kDashes.size());
    std::string_view rest = text.substr(std::min(eol + 1, text.size()));

    // Optional "Name: value" header lines end at a blank line.
    const size_t first_eol = rest.find('\n');
    const std::string_view first_line = rest.substr(0, first_eol);
    if (first_line.find(':') != std::string_view::npos) {
      const size_t blank = rest.find("\n\n");
      const size_t blank_crlf = rest.find("\n\r\n");
      const size_t end_headers = std::min(blank, blank_crlf);
      if (end_headers == std::string_view::npos) continue;
      rest = rest.substr(end_headers + (end_headers == blank ? 2 : 3));
    }

    size_t end_at = rest.starts_with(kEnd) ? 0 : rest.find(std::string("\n").append(kEnd));
    if (end_at == std::string_view::npos) continue;
    const std::string_view body = rest.substr(0, end_at);
    std::string_view end_line = rest.substr(end_at + (end_at == 0 ? 0 : 1) + kEnd.size());
    end_line = end_line.substr(0, end_line.find('\n'));
    end_line = trimRight(end_line);
    if (end_line.size() != label.size() + kDashes.size() || !end_line.starts_with(label) ||
        !end_line.ends_with(kDashes)) {
      continue;
    }

    std::string b64;
    b64.reserve(body.size());
    for (char c : body) {
      if (!isSpace(c)) b64 += c;
    }
    auto bytes = Base64Decode(b64);
    if (!bytes) continue;
    return pemBlock{std::move(*bytes)};
  }
}

PKey decodePKCS1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                         EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  const bool ok = OSSL_DECODER_from_data(dctx, &p, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(dctx);
  PKey out(key);
  if (!ok) return nullptr;
  // A PKCS#1 public key decodes too; only a private key will do.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(out.get(), OSSL_PKEY_PARAM_RSA_D, &d) != 1) return nullptr;
  BN_clear_free(d);
  return out;
}

Result<PKey> decodePKCS8(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return ErrBadPrivateKey;
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data() + der.size());
  PKey key(whole ? EVP_PKCS82PKEY(info) : nullptr);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return ErrBadPrivateKey;
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return ErrNotRSA;
  return key;
}

}  // namespace

namespace detail {

Result<PKey> parseRSAPrivateKey(std::string_view pem) {
  auto block = decodePEM(pem);
  if (!block) return ErrNoPEMBlock;
  PKey key = decodePKCS1(block->bytes);
  Result<PKey> out = key != nullptr ? Result<PKey>(std::move(key)) : decodePKCS8(block->bytes);
  // Failed decoder attempts leave entries on this thread's queue; they must not surface later.
  ERR_clear_error();
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  return out;
}

std::string thumbprint(std::string_view e, std::string_view n) {
  std::string canonical;
  canonical.reserve(e.size() + n.size() + 32);
  canonical += R"({"e":")";
  canonical += e;
  canonical += R"(","kty":"RSA","n":")";
  canonical += n;
  canonical += R"("})";
  return Base64URLEncode(SHA256(canonical));
}

}  // namespace detail

std::string EncodeJWKS(const JWKS& set) {
  std::string out = R"({"keys":[)";
  bool first = true;
  for (const JWK& k : set.keys) {
    if (!first) out += ',';
    first = false;
    out += R"({"kty":)";
    json::AppendString(out, k.kty);
    out += R"(,"use":)";
    json::AppendString(out, k.use);
    out += R"(,"alg":)";
    json::AppendString(out, k.alg);
    out += R"(,"kid":)";
    json::AppendString(out, k.kid);
    out += R"(,"n":)";
    json::AppendString(out, k.n);
    out += R"(,"e":)";
    json::AppendString(out, k.e);
    out += '}';
  }
  out += "]}";
  return out;
}

Result<Signer> NewSigner(PKey key, std::string issuer, const Clock& clock) {
  if (key == nullptr) return ErrNilKey;
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return ErrNotRSA;
  auto n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  auto e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  if (!n || !e) return Status::WithText(ErrCrypto, "token: cannot read the RSA public key");

  auto state = std::make_shared<Signer::State>();
  state->jwk.kty = "RSA";
  state->jwk.use = "sig";
  state->jwk.alg = "RS256";
  state->jwk.n = Base64URLEncode(*n);
  state->jwk.e = Base64URLEncode(exponentBytes(std::move(*e)));
  state->kid = detail::thumbprint(state->jwk.e, state->jwk.n);
  state->jwk.kid = state->kid;
  state->issuer = std::move(issuer);
  state->clock = &clock;

  std::string header = R"({"alg":"RS256","kid":)";
  json::AppendString(header, state->kid);
  header += R"(,"typ":"JWT"})";
  state->header_prefix = Base64URLEncode(header);
  state->header_prefix += '.';

  state->contexts = std::make_unique<detail::rsaContexts>(key.get(), detail::rsaContexts::Op::kSign,
                                                          detail::Hash::kSHA256);
  state->key = std::move(key);
  return Signer(std::move(state));
}

Result<Signer> SignerFromPEM(std::string_view pem, std::string issuer, const Clock& clock) {
  if (pem.empty()) {
    PKey key(EVP_RSA_gen(2048));
    if (key == nullptr) {
      ERR_clear_error();
      return Status::WithText(ErrCrypto, "token: RSA key generation failed");
    }
    return NewSigner(std::move(key), std::move(issuer), clock);
  }
  VELMO_ASSIGN_OR_RETURN(auto key, detail::parseRSAPrivateKey(pem));
  return NewSigner(std::move(key), std::move(issuer), clock);
}

Result<std::string> PrivateKeyPEM(const Signer& signer) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr &&
      PEM_write_bio_PrivateKey(bio, signer.Key(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  ERR_clear_error();
  if (out.empty()) return Status::WithText(ErrCrypto, "token: cannot write the private key");
  return out;
}

const std::string& Signer::KeyID() const { return state_->kid; }
const std::string& Signer::Issuer() const { return state_->issuer; }
EVP_PKEY* Signer::Key() const { return state_->key.get(); }

token::JWKS Signer::JWKS() const { return token::JWKS{{state_->jwk}}; }

Result<std::string> Signer::Sign(std::string_view payload) const {
  unsigned char dgst[EVP_MAX_MD_SIZE];
  const size_t n = detail::digest(detail::Hash::kSHA256, payload, dgst);
  std::string sig;
  if (n == 0 || !state_->contexts->Sign(dgst, n, sig)) {
    return Status::WithText(ErrCrypto, "token: signing failed");
  }
  return Base64URLEncode(sig);
}

Result<std::string> Signer::Issue(const Claims& claims, std::chrono::nanoseconds ttl) const {
  using std::chrono::floor;
  using std::chrono::seconds;
  const TimePoint now = state_->clock->Now();
  const int64_t iat = floor<seconds>(now.time_since_epoch()).count();
  const int64_t exp = floor<seconds>((now + ttl).time_since_epoch()).count();

  // Members in lexicographic order, compact, written by hand: this is the hot path of every
  // sign-in and refresh, and the writer's escaping is the same as for any other answer.
  std::string body;
  body.reserve(192 + claims.subject.size() + claims.audience.size() + claims.family_id.size() +
               claims.realm_id.size() + state_->issuer.size());
  body += R"({"aud":)";
  json::AppendString(body, claims.audience);
  body += R"(,"exp":)";
  appendInt(body, exp);
  body += R"(,"family_id":)";
  json::AppendString(body, claims.family_id);
  body += R"(,"iat":)";
  appendInt(body, iat);
  body += R"(,"iss":)";
  json::AppendString(body, state_->issuer);
  body += R"(,"realm":)";
  json::AppendString(body, claims.realm_id);
  if (!claims.scope.empty()) {
    body += R"(,"scope":)";
    json::AppendString(body, claims.scope);
  }
  body += R"(,"sub":)";
  json::AppendString(body, claims.subject);
  body += '}';
  return SignJWT(body);
}

Result<std::string> Signer::SignJWT(std::string_view payload) const {
  std::string token;
  token.reserve(state_->header_prefix.size() + payload.size() * 4 / 3 + 8 + 344);
  token += state_->header_prefix;
  token += Base64URLEncode(payload);

  unsigned char dgst[EVP_MAX_MD_SIZE];
  const size_t n = detail::digest(detail::Hash::kSHA256, token, dgst);
  std::string sig;
  if (n == 0 || !state_->contexts->Sign(dgst, n, sig)) {
    return Status::WithText(ErrCrypto, "token: signing failed");
  }
  token += '.';
  token += Base64URLEncode(sig);
  return token;
}

}  // namespace velmo::token
