/*
 * Tests signing-key start-up against an in-memory key store and a fixed clock, reading the logs
 * through a sink that parses each JSON line. Building twice from stored keys checks that the first
 * build generates and logs one key per ring, and that the second loads the same keys silently. The
 * second verifier accepts access tokens but rejects webhook tokens. Other tests check that
 * configured PEM keys bypass the store and that each bad key yields exactly its fatal line.
 */
#include "app/signing_keys.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "signingkey/memory_store_test.hpp"
#include "token/test_support.hpp"

namespace velmo::app {
namespace {

using token::tokentest::KeyPEM;

class SigningKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is installed before any build so generation lines land in lines_. TearDown resets
    // it so later tests do not write into a destroyed fixture.
    logs::SetSink([this](std::string_view line) { lines_.push_back(nlohmann::json::parse(line)); });
  }
  void TearDown() override { logs::ResetSink(); }

  // Level, message and error of every line.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Formats each line as "level message [error]" and drops the bracket when the line has no
      // error, for example "error Failed to initialise webhook signer [token: private key is not
      // RSA]".
      out.push_back(l.value("level", "") + " " + l.value("message", "") +
                    (l.contains("error") ? " [" + l.value("error", "") + "]" : ""));
    }
    return out;
  }

  FakeClock clock_{TimePoint(std::chrono::seconds(1700000000))};
  std::vector<nlohmann::json> lines_;
  signingkey::memoryStore store_;
  // The service uses the same fake clock as the builds, so generation and verification see the
  // same time.
  signingkey::Service stored_{store_, nullptr, "velmo", signingkey::Lifetimes{}, clock_};
};

TEST_F(SigningKeysTest, StoredKeysAreGeneratedOnceThenShared) {
  auto first = buildSigningKeys("", "", "velmo", stored_, logs::Process(), clock_);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(lines_.size(), 2u);
  const std::string access_kid = first->access->Current().KeyID();
  const std::string webhook_kid = first->webhook->Current().KeyID();
  EXPECT_EQ(lines_[0].value("message", ""), "Signing key generated");
  EXPECT_EQ(lines_[0].value("ring", ""), "access");
  EXPECT_EQ(lines_[0].value("kid", ""), access_kid);
  EXPECT_EQ(lines_[1].value("ring", ""), "webhook");
  EXPECT_EQ(lines_[1].value("kid", ""), webhook_kid);
  EXPECT_NE(access_kid, webhook_kid);
  EXPECT_TRUE(first->access_stored.has_value());
  EXPECT_TRUE(first->webhook_stored.has_value());

  // A second server (or a restart) on the same rows loads the same keys and generates none.
  lines_.clear();
  auto second = buildSigningKeys("", "", "velmo", stored_, logs::Process(), clock_);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(second->access->Current().KeyID(), access_kid);
  EXPECT_EQ(second->webhook->Current().KeyID(), webhook_kid);
  // The store holds two rows after both builds, so the second build added no key.
  EXPECT_EQ(store_.Rows().size(), 2u);

  // The verifier trusts the access key and only that one; a token of one server verifies on the
  // other.
  const token::Claims claims{"user-1", "console", "fam", "", ""};
  auto access_token = first->access->Issue(claims, std::chrono::minutes(1));
  auto webhook_token = first->webhook->Current().Issue(claims, std::chrono::minutes(1));
  ASSERT_TRUE(access_token.ok() && webhook_token.ok());
  EXPECT_TRUE(second->verifier->Verify(*access_token, "console").ok());
  // A token from the webhook ring fails on the access verifier with ErrInvalidToken, which shows
  // the verifier trusts the access keys only.
  EXPECT_TRUE(Is(second->verifier->Verify(*webhook_token, "console"), token::ErrInvalidToken));
}

TEST_F(SigningKeysTest, ConfiguredKeys) {
  const std::string pem = KeyPEM("rsa_a");
  auto keys = buildSigningKeys(pem, pem, "velmo", stored_, logs::Process(), clock_);
  ASSERT_TRUE(keys.has_value());
  EXPECT_TRUE(Lines().empty());
  // One PEM given for both rings yields the same key id on each.
  EXPECT_EQ(keys->access->Current().KeyID(), keys->webhook->Current().KeyID());
  EXPECT_FALSE(keys->access_stored.has_value());
  EXPECT_TRUE(store_.Rows().empty());  // configured keys win: nothing stored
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
        buildSigningKeys(c.token_pem, c.webhook_pem, "velmo", stored_, logs::Process(), clock_)
            .has_value());
    // Each case expects exactly one line. In the webhook case this shows that the access ring
    // built without logging, and that nothing runs after the failure.
    EXPECT_EQ(Lines(), c.want);
  }
}

}  // namespace
}  // namespace velmo::app
