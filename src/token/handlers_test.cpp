#include "token/handlers.hpp"

#include <gtest/gtest.h>

#include "token/key_ring.hpp"
#include "token/test_support.hpp"

namespace velmo::token {
namespace {

class recordingWriter final : public server::ResponseWriter {
 public:
  server::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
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
  EXPECT_EQ(w.headers.All().size(), 1u);
  return w.body;
}

std::string KeyJSON(const Signer& s) {
  const JWK k = s.JWKS().Keys[0];
  return R"({"kty":"RSA","use":"sig","alg":"RS256","kid":")" + k.Kid + R"(","n":")" + k.N +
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
  EXPECT_EQ(Serve(JWKSHandler({&access, &webhook, &same})), R"({"keys":[)" + KeyJSON(*a) + "," +
                                                                KeyJSON(*c) + "," + KeyJSON(*b) +
                                                                "," + KeyJSON(*a) + "]}\n");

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
  EXPECT_EQ(Serve(handle), only_a);
  ring.Stage(*b);
  EXPECT_EQ(Serve(handle), R"({"keys":[)" + KeyJSON(*a) + "," + KeyJSON(*b) + "]}\n");
  ASSERT_TRUE(ring.Rotate().ok());
  EXPECT_EQ(Serve(handle), R"({"keys":[)" + KeyJSON(*b) + "," + KeyJSON(*a) + "]}\n");
  clock.Advance(std::chrono::hours(1));
  ring.Prune();
  EXPECT_EQ(Serve(handle), R"({"keys":[)" + KeyJSON(*b) + "]}\n");
}

TEST(DiscoveryHandler, Document) {
  const struct {
    const char* name;
    std::string issuer, base;
    std::string want;
  } cases[] = {
      {"plain", "velmo", "https://auth.example.com",
       R"({"authorization_endpoint":"https://auth.example.com/authorize",)"
       R"("grant_types_supported":["authorization_code","refresh_token"],)"
       R"("id_token_signing_alg_values_supported":["RS256"],"issuer":"velmo",)"
       R"("jwks_uri":"https://auth.example.com/.well-known/jwks.json",)"
       R"("response_types_supported":["code"],"subject_types_supported":["public"],)"
       R"("token_endpoint":"https://auth.example.com/api/v1/token"})"
       "\n"},
      {"trailing slash and ampersand kept as given", "a&b", "https://h/x?y=1&z/",
       R"({"authorization_endpoint":"https://h/x?y=1\u0026z//authorize",)"
       R"("grant_types_supported":["authorization_code","refresh_token"],)"
       R"("id_token_signing_alg_values_supported":["RS256"],"issuer":"a\u0026b",)"
       R"("jwks_uri":"https://h/x?y=1\u0026z//.well-known/jwks.json",)"
       R"("response_types_supported":["code"],"subject_types_supported":["public"],)"
       R"("token_endpoint":"https://h/x?y=1\u0026z//api/v1/token"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Serve(DiscoveryHandler(c.issuer, c.base)), c.want);
  }
}

}  // namespace
}  // namespace velmo::token
