#include "token/signer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/encoding.hpp"
#include "token/test_support.hpp"

namespace velmo::token {
namespace {

using std::chrono::seconds;
using tokentest::KeyPEM;
using tokentest::Relabel;

std::string KeyIDOf(std::string_view pem) {
  auto s = SignerFromPEM(pem, "iss");
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? s->KeyID() : std::string();
}

TEST(ParseRSAPrivateKey, AcceptsEitherFormUnderAnyLabel) {
  const std::string pkcs8 = KeyPEM("rsa_a");
  const std::string pkcs1 = KeyPEM("rsa_a_pkcs1");
  const std::string want = KeyIDOf(pkcs8);
  ASSERT_EQ(want.size(), 43u);

  std::string crlf;
  for (char c : pkcs1) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const struct {
    const char* name;
    std::string pem;
  } cases[] = {
      {"pkcs8", pkcs8},
      {"pkcs1", pkcs1},
      {"pkcs1 labelled PRIVATE KEY", Relabel(pkcs1, "PRIVATE KEY")},
      {"pkcs8 labelled RSA PRIVATE KEY", Relabel(pkcs8, "RSA PRIVATE KEY")},
      {"pkcs8 with an invented label", Relabel(pkcs8, "SOMETHING ELSE")},
      {"leading comment", "# the access-token key\nsome text\n" + pkcs1},
      {"second block ignored", pkcs8 + KeyPEM("rsa_b")},
      {"second block is not even a key", pkcs1 + "-----BEGIN X-----\nAAAA\n-----END X-----\n"},
      {"malformed block before it is skipped", "-----BEGIN X-----\n!!!\n-----END X-----\n" + pkcs8},
      {"CRLF line ends", crlf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeyIDOf(c.pem), want);
  }
}

TEST(ParseRSAPrivateKey, Refusals) {
  const std::string der_junk = "-----BEGIN RSA PRIVATE KEY-----\n" +
                               Base64Encode("not a key at all") +
                               "\n-----END RSA PRIVATE KEY-----\n";
  const struct {
    const char* name;
    std::string pem;
    const Error* want;
  } cases[] = {
      {"EC key in PKCS#8", KeyPEM("ec_p256"), &ErrNotRSA},
      {"no block", "just some text\nwithout a begin line\n", &ErrNoPEMBlock},
      {"begin line not at a line start",
       "x-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", &ErrNoPEMBlock},
      {"end label does not match", "-----BEGIN A-----\nAAAA\n-----END B-----\n", &ErrNoPEMBlock},
      {"block that is neither form", der_junk, &ErrBadPrivateKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = detail::parseRSAPrivateKey(c.pem);
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(Is(key, *c.want)) << key.status().message();
    auto signer = SignerFromPEM(c.pem, "iss");
    ASSERT_FALSE(signer.ok());
    EXPECT_TRUE(Is(signer, *c.want));
  }
  EXPECT_EQ(ErrNoPEMBlock.text, "token: no PEM block in private key");
  EXPECT_EQ(ErrNotRSA.text, "token: private key is not RSA");
}

TEST(NewSigner, NilKey) {
  auto s = NewSigner(nullptr, "iss");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s, ErrNilKey));
  EXPECT_EQ(s.status().message(), "token: nil private key");
}

// RFC 7638 section 3.1: the worked example key and its thumbprint.
TEST(Thumbprint, RFC7638Example) {
  const char* n =
      "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
      "BJECPeb"
      "WKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
      "FDW2QvzqY368QQ"
      "MicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
      "bFTWhAI4vMQFh6WeZu0fM4lFd2Nc"
      "Rwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
  EXPECT_EQ(detail::thumbprint("AQAB", n), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(Signer, PublishedKey) {
  auto s = SignerFromPEM(KeyPEM("rsa_a"), "iss");
  ASSERT_TRUE(s.ok());
  const JWKS set = s->JWKS();
  ASSERT_EQ(set.keys.size(), 1u);
  const JWK& k = set.keys[0];
  EXPECT_EQ(k.kty, "RSA");
  EXPECT_EQ(k.use, "sig");
  EXPECT_EQ(k.alg, "RS256");
  EXPECT_EQ(k.kid, s->KeyID());
  EXPECT_EQ(k.e, "AQAB");
  EXPECT_EQ(k.n.size(), 342u);  // 256 bytes, no leading zero byte
  EXPECT_EQ(k.kid, detail::thumbprint(k.e, k.n));
  EXPECT_EQ(EncodeJWKS(set), R"({"keys":[{"kty":"RSA","use":"sig","alg":"RS256","kid":")" + k.kid +
                                 R"(","n":")" + k.n + R"(","e":"AQAB"}]})");
}

TEST(Signer, GeneratedKeysAreFreshEachTime) {
  auto a = SignerFromPEM("", "iss");
  auto b = SignerFromPEM("", "iss");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->KeyID(), b->KeyID());
  EXPECT_EQ(a->JWKS().keys[0].e, "AQAB");
  EXPECT_EQ(EVP_PKEY_get_bits(a->Key()), 2048);
}

std::string Segment(const std::string& token, int i) {
  size_t start = 0;
  for (int k = 0; k < i; ++k) start = token.find('.', start) + 1;
  const size_t end = token.find('.', start);
  return token.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(Signer, IssueWritesHeaderAndClaimsExactly) {
  // Half a second into a second: both times must be cut down, never rounded up.
  FakeClock clock(TimePoint(seconds(1700000000)) + std::chrono::milliseconds(999));
  auto s = SignerFromPEM(KeyPEM("rsa_a"), "https://auth.example.com", clock);
  ASSERT_TRUE(s.ok());

  const struct {
    const char* name;
    Claims claims;
    std::chrono::nanoseconds ttl;
    std::string want;
  } cases[] = {
      {"ordinary",
       {"0b5e1f0e-6c1f-4c5e-9d52-1b2f1d1c0a01", "console", "fam-1", "", ""},
       std::chrono::minutes(15) + std::chrono::milliseconds(500),
       R"({"aud":"console","exp":1700000901,"family_id":"fam-1","iat":1700000000,)"
       R"("iss":"https://auth.example.com","realm":"","sub":"0b5e1f0e-6c1f-4c5e-9d52-1b2f1d1c0a01"})"},
      {"empty audience, zero lifetime",
       {"s", "", "f", "", ""},
       std::chrono::nanoseconds(0),
       R"({"aud":"","exp":1700000000,"family_id":"f","iat":1700000000,)"
       R"("iss":"https://auth.example.com","realm":"","sub":"s"})"},
      {"escaping as in every answer",
       {"a<b>&\"c", "x\xff", "f", "r", ""},
       std::chrono::seconds(1),
       R"({"aud":"x\ufffd","exp":1700000001,"family_id":"f","iat":1700000000,)"
       R"("iss":"https://auth.example.com","realm":"r","sub":"a\u003cb\u003e\u0026\"c"})"},
      {"a granted scope, in key order",
       {"s", "app", "f", "", "openid email"},
       std::chrono::seconds(1),
       R"({"aud":"app","exp":1700000001,"family_id":"f","iat":1700000000,)"
       R"("iss":"https://auth.example.com","realm":"","scope":"openid email","sub":"s"})"},
  };
  const std::string want_header = R"({"alg":"RS256","kid":")" + s->KeyID() + R"(","typ":"JWT"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = s->Issue(c.claims, c.ttl);
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(Base64URLDecode(Segment(*token, 0)).value_or("?"), want_header);
    EXPECT_EQ(Base64URLDecode(Segment(*token, 1)).value_or("?"), c.want);
    EXPECT_EQ(Segment(*token, 2).size(), 342u);
  }
}

TEST(Signer, SignIsDeterministicAndSizedForTheKey) {
  auto s = SignerFromPEM(KeyPEM("rsa_a"), "iss");
  ASSERT_TRUE(s.ok());
  auto a = s->Sign("payload");
  auto b = s->Sign("payload");
  auto c = s->Sign("payload!");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->size(), 342u);
  EXPECT_EQ(*a, *b);  // PKCS#1 v1.5 has no randomness
  EXPECT_NE(*a, *c);
  auto raw = Base64URLDecode(*a);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, tokentest::RawSign(s->Key(), "SHA256", "payload"));
}

}  // namespace
}  // namespace velmo::token
