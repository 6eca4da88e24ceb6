#include "server/signing_keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "token/test_support.hpp"

namespace velmo::server_main {
namespace {

using token::tokentest::KeyPEM;

class SigningKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::SetSink([this](std::string_view line) { lines_.push_back(nlohmann::json::parse(line)); });
  }
  void TearDown() override { logs::ResetSink(); }

  // Level, message and error of every line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      out.push_back(l.value("level", "") + " " + l.value("message", "") +
                    (l.contains("error") ? " [" + l.value("error", "") + "]" : ""));
    }
    return out;
  }

  FakeClock clock_{TimePoint(std::chrono::seconds(1700000000))};
  std::vector<nlohmann::json> lines_;
};

TEST_F(SigningKeysTest, GeneratedKeysWarnAndDiffer) {
  auto keys = buildSigningKeys("", "", "velmo", logs::Process(), clock_);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "warn No TOKEN_PRIVATE_KEY configured; using an ephemeral signing key "
                         "(tokens will not survive a restart)",
                         "warn No WEBHOOK_PRIVATE_KEY configured; using an ephemeral webhook "
                         "signing key (signatures will not survive a restart)",
                     }));
  EXPECT_NE(keys->access->KeyID(), keys->webhook->KeyID());
  EXPECT_EQ(keys->access_ring->JWKS().Keys[0].Kid, keys->access->KeyID());
  EXPECT_EQ(keys->webhook_ring->JWKS().Keys[0].Kid, keys->webhook->KeyID());

  // The verifier trusts the access key and only that one.
  const token::Claims claims{"user-1", "console", "fam", "", ""};
  auto access_token = keys->access->Issue(claims, std::chrono::minutes(1));
  auto webhook_token = keys->webhook->Issue(claims, std::chrono::minutes(1));
  ASSERT_TRUE(access_token.ok() && webhook_token.ok());
  EXPECT_TRUE(keys->verifier->Verify(*access_token, "console").ok());
  EXPECT_TRUE(Is(keys->verifier->Verify(*webhook_token, "console"), token::ErrInvalidToken));
}

TEST_F(SigningKeysTest, ConfiguredKeys) {
  const std::string pem = KeyPEM("rsa_a");
  auto keys = buildSigningKeys(pem, pem, "velmo", logs::Process(), clock_);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(keys->access->KeyID(), keys->webhook->KeyID());
}

TEST_F(SigningKeysTest, FatalLines) {
  const std::string rsa = KeyPEM("rsa_a");
  const std::string ec = KeyPEM("ec_p256");
  const struct {
    const char* name;
    std::string token_pem, webhook_pem;
    std::vector<std::string> want;
  } cases[] = {
      {"EC access key",
       ec,
       "",
       {"error Failed to initialise token signer [token: private key is not RSA]"}},
      {"access key text without a block",
       "-----BEGIN nothing",
       rsa,
       {"error Failed to initialise token signer [token: no PEM block in private key]"}},
      {"EC webhook key",
       rsa,
       ec,
       {"error Failed to initialise webhook signer [token: private key is not RSA]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    EXPECT_FALSE(
        buildSigningKeys(c.token_pem, c.webhook_pem, "velmo", logs::Process(), clock_).has_value());
    EXPECT_EQ(Lines(), c.want);
  }
}

}  // namespace
}  // namespace velmo::server_main
