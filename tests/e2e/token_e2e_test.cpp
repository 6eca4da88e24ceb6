// The signing keys as the running server shows them: the key set and discovery documents, keys
// generated once into the database and sealed there, and the start-up failure on a key that is
// not RSA or a stored key that cannot be opened.
#include <gtest/gtest.h>

#include <set>

#include "db_harness.hpp"

namespace {

using namespace e2e;

std::string ReadKey(const std::string& name) {
  std::ifstream in(fs::current_path() / "src/token/testdata" / (name + ".pem"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The .env lines that configure a PEM text (a double-quoted value may span lines).
std::string KeyEnv(const std::string& var, const std::string& pem) {
  return var + "=\"" + pem + "\"\n";
}

std::vector<std::string> Kids(int port) {
  auto res = Conn(port).Do("GET", "/.well-known/jwks.json");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  std::vector<std::string> kids;
  const auto body = nlohmann::json::parse(res.body(), nullptr, false);
  if (!body.is_object() || !body.contains("keys")) {
    ADD_FAILURE() << res.body();
    return kids;
  }
  for (const auto& k : body["keys"]) {
    EXPECT_EQ(k.value("kty", ""), "RSA");
    EXPECT_EQ(k.value("use", ""), "sig");
    EXPECT_EQ(k.value("alg", ""), "RS256");
    EXPECT_EQ(k.value("e", ""), "AQAB");
    EXPECT_EQ(k.value("n", "").size(), 342u);
    kids.push_back(k.value("kid", ""));
  }
  return kids;
}

TEST(TokenE2E, StoredKeysAreGeneratedOnceSealedAndSurviveARestart) {
  if (velmo::db::testing::TestDatabaseURL().empty()) GTEST_SKIP() << "no test database";
  auto schema = velmo::db::testing::PgSchema::Create("e2e_token_keys");
  ASSERT_TRUE(schema.ok()) << schema.status().message();
  const std::string db = "DATABASE_URL=" + (*schema)->ConnString() + "\n";
  const std::string kek = "KEY_ENCRYPTION_KEY=" + velmo::Base64Encode(std::string(32, 'k')) + "\n";
  const std::string unsealed_warning =
      "No KEY_ENCRYPTION_KEY configured; signing keys are stored unencrypted in the database";
  std::vector<std::string> first;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Running s;
    ASSERT_NO_FATAL_FAILURE(s.Start(db + kek));
    EXPECT_EQ(s.proc->CountLines("Signing key generated"), run == 0 ? 2 : 0);
    EXPECT_EQ(s.proc->CountLines(unsealed_warning), 0);
    const auto kids = Kids(s.port);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_NE(kids[0], kids[1]);
    if (run == 0) first = kids;
    EXPECT_EQ(kids, first);  // the same keys after a restart
  }
  bool sealed = false;
  ASSERT_TRUE((*schema)
                  ->pool()
                  .QueryRow(velmo::Context(), "SELECT bool_and(sealed) FROM signing_key")
                  .Scan(sealed)
                  .ok());
  EXPECT_TRUE(sealed);

  // Without the key-encryption key the sealed keys cannot be used: the server does not start.
  WorkDir dir;
  dir.WriteEnv("0", db);
  ServerProcess proc(dir.path());
  EXPECT_EQ(proc.Wait(), 1) << proc.Log();
  auto line = proc.WaitFor("Failed to initialise token signer");
  ASSERT_FALSE(line.is_null()) << proc.Log();
  EXPECT_EQ(line.value("error", ""),
            "signingkey: a stored key is encrypted and KEY_ENCRYPTION_KEY is not set");
}

TEST(TokenE2E, ConfiguredKeysAndDiscovery) {
  const std::string pem = ReadKey("rsa_a");
  Running s;
  ASSERT_NO_FATAL_FAILURE(s.Start(KeyEnv("TOKEN_PRIVATE_KEY", pem) +
                                  KeyEnv("WEBHOOK_PRIVATE_KEY", pem) +
                                  "TOKEN_ISSUER=velmo-e2e\nBASE_URL=https://auth.example.com/\n"));
  EXPECT_EQ(s.proc->CountLines("Signing key generated"), 0);
  // The same key for both: listed twice under one id.
  const auto kids = Kids(s.port);
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[0], kids[1]);

  // The key never reaches the log.
  const std::string body_line = pem.substr(pem.find('\n') + 1, 64);
  EXPECT_EQ(s.proc->Log().find(body_line), std::string::npos);
  EXPECT_EQ(s.proc->Log().find("PRIVATE KEY"), std::string::npos);

  // The OpenID Connect and the OAuth 2.0 metadata addresses serve one document.
  for (const char* path :
       {"/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"}) {
    SCOPED_TRACE(path);
    auto res = Conn(s.port).Do("GET", path);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(
        res.body(),
        R"({"authorization_endpoint":"https://auth.example.com//authorize",)"
        R"("claims_supported":["aud","auth_time","email","email_verified","exp","iat","iss",)"
        R"("name","nonce","sub"],"code_challenge_methods_supported":["S256"],)"
        R"("grant_types_supported":["authorization_code","refresh_token"],)"
        R"("id_token_signing_alg_values_supported":["RS256"],"issuer":"velmo-e2e",)"
        R"("jwks_uri":"https://auth.example.com//.well-known/jwks.json",)"
        R"("response_modes_supported":["query"],"response_types_supported":["code"],)"
        R"("revocation_endpoint":"https://auth.example.com//oauth/revoke",)"
        R"("scopes_supported":["openid","email","profile"],"subject_types_supported":["public"],)"
        R"("token_endpoint":"https://auth.example.com//api/v1/token",)"
        R"("token_endpoint_auth_methods_supported":["client_secret_basic","client_secret_post",)"
        R"("none"],"userinfo_endpoint":"https://auth.example.com//userinfo"})"
        "\n");
  }
  // The issuer differs from the base URL, which standard clients refuse: start-up says so.
  EXPECT_NE(s.proc->Log().find("TOKEN_ISSUER differs from BASE_URL"), std::string::npos)
      << s.proc->Log();
}

TEST(TokenE2E, KeyThatIsNotRSAEndsStartUp) {
  const struct {
    const char* var;
    const char* message;
  } cases[] = {
      {"TOKEN_PRIVATE_KEY", "Failed to initialise token signer"},
      {"WEBHOOK_PRIVATE_KEY", "Failed to initialise webhook signer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    WorkDir dir;
    dir.WriteEnv("0", KeyEnv(c.var, ReadKey("ec_p256")));
    ServerProcess proc(dir.path());
    EXPECT_EQ(proc.Wait(), 1) << proc.Log();
    auto line = proc.WaitFor(c.message);
    ASSERT_FALSE(line.is_null()) << proc.Log();
    EXPECT_EQ(line.value("level", ""), "error");
    EXPECT_EQ(line.value("error", ""), "token: private key is not RSA");
    EXPECT_EQ(proc.CountLines("Starting"), 0);
  }
}

}  // namespace
