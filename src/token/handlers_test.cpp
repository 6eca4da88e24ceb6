/*
 * Runs both handlers against a recording writer and compares whole bodies as strings. These
 * comparisons check member order, escaping and the trailing line feed. Serve issues a GET and
 * asserts three things: the status was never set, Content-Type is the only header, and it is
 * application/json. KeyJSON builds the expected text of a signer's first key, with members in the
 * order the encoder is expected to write them. The JWKS tests also follow one kept handler through
 * staging, rotation and pruning, checking that its cached body changes each time.
 */
#include "token/handlers.hpp"

#include <gtest/gtest.h>

#include "token/key_ring.hpp"
#include "token/test_support.hpp"

namespace velmo::token {
namespace {

// Records exactly what a handler sends, so a test can check the headers, the status and the body
// separately.
class recordingWriter final : public server::ResponseWriter {
 public:
  server::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Only the first WriteHeader counts, as on a real response. A status still at 0 afterwards
    // therefore means the handler never set one.
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override { body += data; }

  server::Headers headers;
  int status = 0;  // 0: never set, which the server sends as 200
  std::string body;
};

std::string Serve(const server::Handle& h) {
  recordingWriter w;
  server::Request req;
  req.method = "GET";
  h(w, req, {});
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  // Exactly one header, so a handler that adds any other header fails here.
  EXPECT_EQ(w.headers.All().size(), 1u);
  return w.body;
}

std::string KeyJSON(const Signer& s) {
  const JWK k = s.JWKS().keys[0];
  // The exponent is fixed as "AQAB" and only the kid and n members vary per key.
  return R"({"kty":"RSA","use":"sig","alg":"RS256","kid":")" + k.kid + R"(","n":")" + k.n +
         R"(","e":"AQAB"})";
}

TEST(JWKSHandler, ListsEverySetInOrder) {
  auto a = SignerFromPEM(tokentest::KeyPEM("rsa_a"), "iss");
  auto b = SignerFromPEM(tokentest::KeyPEM("rsa_b"), "iss");
  auto c = SignerFromPEM(tokentest::KeyPEM("rsa_c"), "iss");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  KeyRing access(*a, std::chrono::hours(24));
  KeyRing webhook(*b, std::chrono::hours(24));

  EXPECT_EQ(Serve(JWKSHandler({&access, &webhook})),
            R"({"keys":[)" + KeyJSON(*a) + "," + KeyJSON(*b) + "]}\n");

  // A staged key follows its ring's current key; the same key twice is listed twice.
  access.Stage(*c);
  KeyRing same(*a, std::chrono::hours(24));
  // The same signer held by two rings is listed once for each ring, with no de-duplication.
  EXPECT_EQ(Serve(JWKSHandler({&access, &webhook, &same})), R"({"keys":[)" + KeyJSON(*a) + "," +
                                                                KeyJSON(*c) + "," + KeyJSON(*b) +
                                                                "," + KeyJSON(*a) + "]}\n");

  // No rings still yield a well-formed, empty key array.
  EXPECT_EQ(Serve(JWKSHandler({})), "{\"keys\":[]}\n");
}

TEST(JWKSHandler, KeptBodyFollowsEveryKeyChange) {
  auto a = SignerFromPEM(tokentest::KeyPEM("rsa_a"), "iss");
  auto b = SignerFromPEM(tokentest::KeyPEM("rsa_b"), "iss");
  ASSERT_TRUE(a.ok() && b.ok());
  FakeClock clock(TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 3 / 14)));
  KeyRing ring(*a, std::chrono::hours(1), clock);
  server::Handle handle = JWKSHandler({&ring});
  const std::string only_a = R"({"keys":[)" + KeyJSON(*a) + "]}\n";
  EXPECT_EQ(Serve(handle), only_a);
  // The second request is served from the kept body and must match the first.
  EXPECT_EQ(Serve(handle), only_a);
  ring.Stage(*b);
  EXPECT_EQ(Serve(handle), R"({"keys":[)" + KeyJSON(*a) + "," + KeyJSON(*b) + "]}\n");
  ASSERT_TRUE(ring.Rotate().ok());
  // After Rotate the new current key comes first and the retired one follows.
  EXPECT_EQ(Serve(handle), R"({"keys":[)" + KeyJSON(*b) + "," + KeyJSON(*a) + "]}\n");
  // The retention is one hour, so after one hour key a's retire time equals now. Prune's
  // at-or-before test then drops it, and the body must shrink.
  clock.Advance(std::chrono::hours(1));
  ring.Prune();
  EXPECT_EQ(Serve(handle), R"({"keys":[)" + KeyJSON(*b) + "]}\n");
}

// The whole document for an issuer and a base URL, both as they appear in JSON.
std::string discoveryDocument(std::string_view issuer, std::string_view base) {
  const std::string b(base);
  return R"({"authorization_endpoint":")" + b +
         R"(/authorize",)"
         R"("claims_supported":["aud","auth_time","email","email_verified","exp","iat","iss",)"
         R"("name","nonce","sub"],"code_challenge_methods_supported":["S256"],)"
         R"("grant_types_supported":["authorization_code","refresh_token"],)"
         R"("id_token_signing_alg_values_supported":["RS256"],"issuer":")" +
         std::string(issuer) + R"(","jwks_uri":")" + b +
         R"(/.well-known/jwks.json",)"
         R"("response_modes_supported":["query"],"response_types_supported":["code"],)"
         R"("revocation_endpoint":")" +
         b +
         R"(/oauth/revoke",)"
         R"("scopes_supported":["openid","email","profile"],)"
         R"("subject_types_supported":["public"],"token_endpoint":")" +
         b +
         R"(/api/v1/token",)"
         R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post",)"
         R"("none"],"userinfo_endpoint":")" +
         b +
         R"(/userinfo"})"
         "\n";
}

TEST(DiscoveryHandler, Document) {
  const struct {
    const char* name;
    std::string issuer, base;
    std::string want;
  } cases[] = {
      {"plain", "velmo", "https://auth.example.com",
       discoveryDocument("velmo", "https://auth.example.com")},
      {"trailing slash and ampersand kept as given", "a&b", "https://h/x?y=1&z/",
       discoveryDocument("a\\u0026b", "https://h/x?y=1\\u0026z/")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Serve(DiscoveryHandler(c.issuer, c.base)), c.want);
  }
}

}  // namespace
}  // namespace velmo::token
