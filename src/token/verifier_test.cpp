/*
 * Tests Verifier with two RSA signers that share one issuer, of which only the access signer's
 * keys are trusted, and a fake clock fixed at kNow. Tokens come either from a Signer or are put
 * together with SignedToken from a header, a claim set and a key, so each case can change a single
 * member. Every refusal case must give ErrInvalidToken, and the unaltered token is verified
 * alongside, so each case fails for its own reason. Further tests cover sub-second expiry, key-set
 * errors, duplicate kids and concurrent use.
 */
#include "token/verifier.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "token/test_support.hpp"

namespace velmo::token {
namespace {

using std::chrono::seconds;
using tokentest::KeyPEM;
using tokentest::SignedToken;

// The fixture's current time in seconds. Good() sets exp 60 s after it.
constexpr int64_t kNow = 1700000000;
constexpr const char* kIssuer = "https://auth.example.com";

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both signers use the same issuer, so a token from webhook_ differs from an accepted one only
    // in its key and kid.
    auto a = SignerFromPEM(KeyPEM("rsa_a"), kIssuer, clock_);
    auto b = SignerFromPEM(KeyPEM("rsa_b"), kIssuer, clock_);
    ASSERT_TRUE(a.ok() && b.ok());
    access_.emplace(std::move(*a));
    webhook_.emplace(std::move(*b));
    // Trusts only access_'s keys; webhook_ stays untrusted.
    auto v = NewVerifier(kIssuer, access_->JWKS(), clock_);
    ASSERT_TRUE(v.ok()) << v.status().message();
    verifier_.emplace(std::move(*v));
  }

  // Writes alg, kid and typ in the order of the verifier's RS256 prefix, so RS256 tokens built
  // from it can take that path. Other orders and algorithms go through header parsing.
  std::string Header(std::string_view alg = "RS256") const {
    return R"({"alg":")" + std::string(alg) + R"(","kid":")" + access_->KeyID() +
           R"(","typ":"JWT"})";
  }
  // A claim set valid for the "console" audience unless a member is replaced.
  static std::string Claimset(std::string_view members) { return "{" + std::string(members) + "}"; }
  // exp is kNow + 60. iat is not checked by the verifier, and realm is an empty string, so
  // realm_id comes back empty.
  static std::string Good() {
    return Claimset(R"("aud":"console","exp":1700000060,"family_id":"fam","iat":1700000000,)"
                    R"("iss":"https://auth.example.com","realm":"","sub":"user-1")");
  }

  FakeClock clock_{TimePoint(seconds(kNow))};
  std::optional<Signer> access_;
  std::optional<Signer> webhook_;
  std::optional<Verifier> verifier_;
};

// The same token asked for another audience fails with the generic "invalid token" message, which
// every refusal shares.
TEST_F(VerifierTest, AcceptsOwnTokens) {
  auto token = access_->Issue({"user-1", "console", "fam-1", "", ""}, std::chrono::minutes(15));
  ASSERT_TRUE(token.ok());
  auto claims = verifier_->Verify(*token, "console");
  ASSERT_TRUE(claims.ok()) << claims.status().message();
  EXPECT_EQ(claims->subject, "user-1");
  EXPECT_EQ(claims->audience, "console");
  EXPECT_EQ(claims->family_id, "fam-1");
  EXPECT_EQ(claims->realm_id, "");

  auto other = verifier_->Verify(*token, "app-1");
  EXPECT_TRUE(Is(other, ErrInvalidToken));
  EXPECT_EQ(other.status().message(), "invalid token");
}

// Each case must pass for "console" through the parsing path: other hashes, a reordered header,
// array audiences, a fractional exp, repeated members and claim names nested below the top level.
TEST_F(VerifierTest, AcceptsEveryValidShape) {
  EVP_PKEY* key = access_->Key();
  const std::string kid = access_->KeyID();
  const struct {
    const char* name;
    std::string token;
    const char* want_realm;
  } cases[] = {
      {"RS384", SignedToken(Header("RS384"), Good(), key, "SHA384"), ""},
      {"RS512", SignedToken(Header("RS512"), Good(), key, "SHA512"), ""},
      {"header in another order with extra members",
       SignedToken(R"({"typ":"JWT","kid":")" + kid + R"(","alg":"RS256","cty":"x"})", Good(), key),
       ""},
      {"audience in an array",
       SignedToken(Header(),
                   Claimset(R"("aud":["app-9","console"],"exp":1700000001,)"
                            R"("family_id":"f","iss":"https://auth.example.com","sub":"s")"),
                   key),
       ""},
      {"nbf now, realm given",
       SignedToken(Header(),
                   Claimset(R"("aud":"console","exp":1700000001,"nbf":1700000000,)"
                            R"("family_id":"f","iss":"https://auth.example.com",)"
                            R"("realm":"r-1","sub":"s")"),
                   key),
       "r-1"},
      {"realm not a string, fractional exp",
       SignedToken(Header(),
                   Claimset(R"("aud":"console","exp":1700000000.5,"realm":7,)"
                            R"("family_id":"f","iss":"https://auth.example.com","sub":"s")"),
                   key),
       ""},
      {"repeated member: the last one counts",
       SignedToken(Header(),
                   Claimset(R"("sub":5,"aud":"x","aud":"console","exp":1700000001,)"
                            R"("family_id":"f","iss":"https://auth.example.com","sub":"s")"),
                   key),
       ""},
      {"claim names inside unrelated members",
       SignedToken(Header(),
                   Claimset(R"("x":{"sub":"","aud":[1],"exp":0},"y":[{"nbf":9e99}],)"
                            R"("aud":"console","exp":1700000001,"family_id":"f",)"
                            R"("iss":"https://auth.example.com","sub":"s")"),
                   key),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = verifier_->Verify(c.token, "console");
    ASSERT_TRUE(claims.ok());
    EXPECT_EQ(claims->realm_id, c.want_realm);
  }
}

// Raw HMAC-SHA256 bytes of data under key, used to build the HS256 case.
std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// PEM text of the public key, used as the HMAC secret in the HS256 case.
std::string PublicPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST_F(VerifierTest, RefusesForgeries) {
  EVP_PKEY* key = access_->Key();
  EVP_PKEY* other = webhook_->Key();
  const std::string kid = access_->KeyID();
  const std::string good = SignedToken(Header(), Good(), key);
  // good_input is header.payload and good_sig the signature segment, reused to put a valid
  // signature on altered tokens.
  const std::string good_input = good.substr(0, good.rfind('.'));
  const std::string good_sig = good.substr(good.rfind('.') + 1);
  // Good() with the first occurrence of replace_from replaced by replace_to. For example,
  // claims("1700000060", "1700000000") sets exp equal to now.
  auto claims = [](std::string_view replace_from, std::string_view replace_to) {
    std::string c = Good();
    c.replace(c.find(replace_from), replace_from.size(), replace_to);
    return c;
  };
  // HS256 header naming our kid, with an HMAC keyed by the PEM text of our public key. It is
  // refused because HS256 is not an accepted alg.
  auto hs256 = [&] {
    const std::string input =
        Base64URLEncode(R"({"alg":"HS256","kid":")" + kid + R"(","typ":"JWT"})") + "." +
        Base64URLEncode(Good());
    return input + "." + Base64URLEncode(HMACSHA256(PublicPEM(key), input));
  };
  // Padding is refused even when the signature covers it.
  auto padded_claims = [&] {
    std::string c = Good();
    while (Base64URLEncode(c).size() % 4 == 0) c += ' ';
    std::string seg = Base64URLEncode(c);
    // The loop above left an encoded length of 4k + 2 or 4k + 3, so this adds two or one '='.
    seg.append((4 - seg.size() % 4) % 4, '=');
    const std::string input = Base64URLEncode(Header()) + "." + seg;
    // The signature is made over the padded input itself, so only the padding is wrong.
    return input + "." + Base64URLEncode(tokentest::RawSign(key, "SHA256", input));
  };
  // Signed by the untrusted webhook key, so its kid is not in the verifier's set.
  auto webhook_token =
      webhook_->Issue({"user-1", "console", "fam", "", ""}, std::chrono::minutes(1));
  ASSERT_TRUE(webhook_token.ok());

  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"alg none, no signature",
       Base64URLEncode(R"({"alg":"none","kid":")" + kid + R"(","typ":"JWT"})") + "." +
           Base64URLEncode(Good()) + "."},
      {"alg none carrying a valid signature",
       Base64URLEncode(R"({"alg":"none","kid":")" + kid + R"(","typ":"JWT"})") + "." +
           Base64URLEncode(Good()) + "." + good_sig},
      {"HS256 keyed with the public key", hs256()},
      {"PS256 named", SignedToken(Header("PS256"), Good(), key)},
      {"alg in lower case", SignedToken(Header("rs256"), Good(), key)},
      {"no kid", SignedToken(R"({"alg":"RS256","typ":"JWT"})", Good(), key)},
      {"kid not a string", SignedToken(R"({"alg":"RS256","kid":1})", Good(), key)},
      {"unknown kid (the webhook key)", *webhook_token},
      {"our kid, another key's signature", SignedToken(Header(), Good(), other)},
      {"RS256 header, RS512 signature", SignedToken(Header(), Good(), key, "SHA512")},
      {"claims changed after signing", good_input.substr(0, good_input.find('.') + 1) +
                                           Base64URLEncode(claims("user-1", "user-2")) + "." +
                                           good_sig},
      {"expired", SignedToken(Header(), claims("1700000060", "1699999999"), key)},
      {"exp equal to now", SignedToken(Header(), claims("1700000060", "1700000000"), key)},
      {"exp missing", SignedToken(Header(), claims(R"("exp":1700000060,)", ""), key)},
      {"exp a string", SignedToken(Header(), claims("1700000060", R"("1700000060")"), key)},
      {"nbf in the future",
       SignedToken(Header(), claims(R"("iat")", R"("nbf":1700000001,"iat")"), key)},
      {"nbf not a number", SignedToken(Header(), claims(R"("iat")", R"("nbf":"0","iat")"), key)},
      {"wrong issuer", SignedToken(Header(), claims("auth.example.com", "auth.example.org"), key)},
      {"issuer with a trailing slash",
       SignedToken(Header(), claims("auth.example.com", "auth.example.com/"), key)},
      {"issuer missing",
       SignedToken(Header(), claims(R"("iss":"https://auth.example.com",)", ""), key)},
      {"other audience", SignedToken(Header(), claims(R"("console")", R"("app-1")"), key)},
      {"audience list without ours",
       SignedToken(Header(), claims(R"("console")", R"(["app-1","app-2"])"), key)},
      {"audience list with a non-string",
       SignedToken(Header(), claims(R"("console")", R"(["console",1])"), key)},
      {"sub an object", SignedToken(Header(), claims(R"("user-1")", R"({"id":"user-1"})"), key)},
      {"audience in a nested list",
       SignedToken(Header(), claims(R"("console")", R"([["console"]])"), key)},
      {"audience repeated, the last one another's",
       SignedToken(Header(), claims(R"("aud":"console")", R"("aud":"console","aud":"app-1")"),
                   key)},
      {"exp repeated, the last one passed",
       SignedToken(Header(), claims(R"("exp":1700000060)", R"("exp":1700000060,"exp":1)"), key)},
      {"numeric sub", SignedToken(Header(), claims(R"("user-1")", "42"), key)},
      {"empty sub", SignedToken(Header(), claims(R"("user-1")", R"("")"), key)},
      {"empty family_id", SignedToken(Header(), claims(R"("fam")", R"("")"), key)},
      {"missing family_id", SignedToken(Header(), claims(R"("family_id":"fam",)", ""), key)},
      {"two segments", good_input},
      {"signature cut short", good.substr(0, good.size() - 10)},
      {"four segments", good + ".AAAA"},
      {"padded signature", good + "=="},
      {"padded claims, signature over the padded text", padded_claims()},
      {"standard base64 alphabet", good_input + "." + Base64Encode(*Base64URLDecode(good_sig))},
      {"header not JSON", SignedToken("not json", Good(), key)},
      {"header a JSON array", SignedToken(R"(["RS256"])", Good(), key)},
      {"claims not JSON (signed)", SignedToken(Header(), "{not json", key)},
      {"claims a JSON array (signed)", SignedToken(Header(), R"(["console"])", key)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verifier_->Verify(c.token, "console");
    EXPECT_FALSE(result.ok());
    // Prints the message on failure to show which other error came back.
    EXPECT_TRUE(Is(result, ErrInvalidToken)) << result.status().message();
  }
  // The unaltered token passes: every refusal above is for its own reason.
  EXPECT_TRUE(verifier_->Verify(good, "console").ok());
}

TEST_F(VerifierTest, ExpiryIsStrictAtSubSecondPrecision) {
  // The clock settings below trace compareToNow. At kNow + 59.999999999 s the whole second is kNow
  // + 59, below exp, so the token passes. At exactly kNow + 60 the result is 0, and 1 ns later it
  // is -1; both are refused.
  const std::string token = SignedToken(Header(), Good(), access_->Key());  // exp = kNow + 60
  clock_.Set(TimePoint(seconds(kNow + 59)) + std::chrono::nanoseconds(999999999));
  EXPECT_TRUE(verifier_->Verify(token, "console").ok());
  clock_.Set(TimePoint(seconds(kNow + 60)));
  EXPECT_FALSE(verifier_->Verify(token, "console").ok());
  clock_.Set(TimePoint(seconds(kNow + 60)) + std::chrono::nanoseconds(1));
  EXPECT_FALSE(verifier_->Verify(token, "console").ok());
}

TEST(NewVerifier, Refusals) {
  // Conversion stops at the first bad key even after a good one. An empty set gives ErrNoKeys.
  auto a = SignerFromPEM(KeyPEM("rsa_a"), kIssuer);
  ASSERT_TRUE(a.ok());
  const JWK rsa = a->JWKS().keys[0];
  JWK ec = rsa;
  ec.kty = "EC";
  JWK bad_n = rsa;
  // Appending '=' makes n padded, which the key decoder refuses.
  bad_n.n += "=";

  auto v = NewVerifier(kIssuer, JWKS{{rsa, ec}});
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(Is(v, ErrUnsupportedKeyType));
  EXPECT_EQ(v.status().message(), "token: unsupported key type EC");

  v = NewVerifier(kIssuer, JWKS{});
  EXPECT_TRUE(Is(v, ErrNoKeys));
  EXPECT_EQ(v.status().message(), "token: JWKS has no keys");

  v = NewVerifier(kIssuer, JWKS{{bad_n}});
  EXPECT_TRUE(Is(v, ErrBadKeyEncoding));
}

TEST(NewVerifier, LaterKeyWithTheSameIdWins) {
  FakeClock clock{TimePoint(seconds(kNow))};
  auto a = SignerFromPEM(KeyPEM("rsa_a"), kIssuer, clock);
  auto b = SignerFromPEM(KeyPEM("rsa_b"), kIssuer, clock);
  ASSERT_TRUE(a.ok() && b.ok());
  // b_as_a carries a's kid with b's numbers. With {b_as_a, real_a} the later real_a wins and a's
  // token passes; with {real_a, b_as_a} b's numbers win and the signature fails.
  JWK b_as_a = b->JWKS().keys[0];
  b_as_a.kid = a->KeyID();
  const JWK real_a = a->JWKS().keys[0];
  auto token = a->Issue({"s", "console", "f", "", ""}, seconds(60));
  ASSERT_TRUE(token.ok());

  auto v = NewVerifier(kIssuer, JWKS{{b_as_a, real_a}}, clock);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->Verify(*token, "console").ok());
  v = NewVerifier(kIssuer, JWKS{{real_a, b_as_a}}, clock);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->Verify(*token, "console").ok());
}

// Prepared OpenSSL contexts are pooled between calls; concurrent calls must each get their own.
TEST_F(VerifierTest, ConcurrentIssueAndVerify) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads each issue and verify ten tokens with distinct subjects, so a result mixed up
  // between calls shows as a subject mismatch.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string sub = "user-" + std::to_string(t) + "-" + std::to_string(i);
        auto token = access_->Issue({sub, "console", "fam", "", ""}, seconds(60));
        if (!token.ok()) {
          ++failures;
          continue;
        }
        auto claims = verifier_->Verify(*token, "console");
        if (!claims.ok() || claims->subject != sub) ++failures;
        // One extra character on the signature segment must fail even while other threads verify
        // valid tokens.
        if (verifier_->Verify(*token + "A", "console").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace velmo::token
