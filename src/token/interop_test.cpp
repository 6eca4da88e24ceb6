// Our tokens and signatures checked by implementations that share no code with ours: node's
// crypto module and the openssl command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "token/signer.hpp"
#include "token/test_support.hpp"
#include "token/verifier.hpp"

namespace velmo::token {
namespace {

namespace fs = std::filesystem;
using tokentest::HaveCommand;
using tokentest::KeyPEM;
using tokentest::RunCommand;

// This path, relative to the working directory, is the key that KeyPEM("rsa_a") also loads, so the
// outside tools and our signer use the same key.
constexpr const char* kKeyFile = "src/token/testdata/rsa_a.pem";
// A script run with node; each test passes it a subcommand (verify, jwk or sign) and file or token
// arguments.
constexpr const char* kScript = "node src/token/testdata/jws.js";

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created directory's name
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "velmo-token-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto s = SignerFromPEM(KeyPEM("rsa_a"), "https://auth.example.com", clock_);
    ASSERT_TRUE(s.ok());
    signer_.emplace(std::move(*s));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view data) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // The fixed clock makes iat 1700000000, so a 15-minute token has exp 1700000900.
  FakeClock clock_{TimePoint(std::chrono::seconds(1700000000))};
  fs::path dir_;
  // This is optional because the signer can only be built inside SetUp, after the ASSERT on its
  // parse.
  std::optional<Signer> signer_;
};

TEST_F(InteropTest, NodeVerifiesIssuedTokensWithOurJWKS) {
  if (!HaveCommand("node")) GTEST_SKIP() << "node is not installed";
  const std::string jwks = Write("jwks.json", EncodeJWKS(signer_->JWKS()));
  auto token = signer_->Issue({"user-1", "console", "fam-1", "", ""}, std::chrono::minutes(15));
  ASSERT_TRUE(token.ok());

  std::string out;
  // The token goes to the shell in single quotes. Base64url text and dots contain no quote
  // characters.
  ASSERT_EQ(RunCommand(std::string(kScript) + " verify " + jwks + " '" + *token + "'", &out), 0)
      << out;
  const auto seen = nlohmann::json::parse(out);
  // The header is compared as the exact decoded text, so member order and spacing matter as well
  // as the values.
  EXPECT_EQ(seen["header"], R"({"alg":"RS256","kid":")" + signer_->KeyID() + R"(","typ":"JWT"})");
  EXPECT_EQ(seen["claims"],
            R"({"aud":"console","exp":1700000900,"family_id":"fam-1","iat":1700000000,)"
            R"("iss":"https://auth.example.com","realm":"","sub":"user-1"})");

  // The check is real: one flipped claim byte and node refuses.
  std::string tampered = *token;
  // This flips the low bit of the fifth character after the first dot, a character inside the
  // claims segment.
  tampered[tampered.find('.') + 5] ^= 1;
  // node's error output is discarded; only the non-zero exit status is checked.
  EXPECT_NE(
      RunCommand(std::string(kScript) + " verify " + jwks + " '" + tampered + "' 2>/dev/null"), 0);
}

TEST_F(InteropTest, NodeDerivesTheSamePublicKeyAndThumbprint) {
  if (!HaveCommand("node")) GTEST_SKIP() << "node is not installed";
  std::string out;
  ASSERT_EQ(RunCommand(std::string(kScript) + " jwk " + kKeyFile, &out), 0);
  const auto jwk = nlohmann::json::parse(out);
  const JWK ours = signer_->JWKS().keys[0];
  EXPECT_EQ(jwk["n"], ours.n);
  EXPECT_EQ(jwk["e"], ours.e);
  // The key ID must equal the thumbprint that node computes independently from the same key file.
  EXPECT_EQ(jwk["thumbprint"], signer_->KeyID());
}

// The verifier is built from our signer's key set and must accept node's signatures under all
// three RSA hashes. Here aud is an array, and exp 1700000100 still lies ahead of the fake clock's
// 1700000000.
TEST_F(InteropTest, VerifierAcceptsTokensSignedByNode) {
  if (!HaveCommand("node")) GTEST_SKIP() << "node is not installed";
  auto v = NewVerifier("https://auth.example.com", signer_->JWKS(), clock_);
  ASSERT_TRUE(v.ok());
  const std::string claims =
      R"({"sub":"user-7","aud":["console"],"family_id":"f","iss":"https://auth.example.com",)"
      R"("exp":1700000100})";
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    SCOPED_TRACE(alg);
    const std::string header =
        std::string(R"({"typ":"JWT","alg":")") + alg + R"(","kid":")" + signer_->KeyID() + R"("})";
    std::string token;
    ASSERT_EQ(RunCommand(std::string(kScript) + " sign " + kKeyFile + " " + alg + " '" + header +
                             "' '" + claims + "'",
                         &token),
              0);
    auto got = v->Verify(token, "console");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->subject, "user-7");
  }
}

TEST_F(InteropTest, OpenSSLCommandLineVerifiesSignatures) {
  if (!HaveCommand("openssl")) GTEST_SKIP() << "openssl is not installed";
  const std::string pub = (dir_ / "pub.pem").string();
  // openssl derives the public half from the same key file, independently of our code.
  ASSERT_EQ(RunCommand(std::string("openssl pkey -in ") + kKeyFile + " -pubout -out " + pub), 0);

  // The signature is decoded from base64url to raw bytes for openssl. A bad encoding becomes an
  // empty file, which fails verification.
  auto check = [&](std::string_view payload, const std::string& sig_b64) {
    const std::string data = Write("payload.bin", payload);
    const std::string sig = Write("sig.bin", Base64URLDecode(sig_b64).value_or(""));
    std::string out;
    const int rc = RunCommand(
        "openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + data + " 2>&1", &out);
    // Both a zero exit status and the "Verified OK" text are required.
    return rc == 0 && out.find("Verified OK") != std::string::npos;
  };

  const std::string payload = R"({"type":"identity.registered","data":{"id":"x"}})";
  auto sig = signer_->Sign(payload);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(check(payload, *sig));
  // A single added byte must make the same signature fail.
  EXPECT_FALSE(check(payload + " ", *sig));

  auto token = signer_->Issue({"user-1", "app-1", "fam", "", ""}, std::chrono::minutes(5));
  ASSERT_TRUE(token.ok());
  // A token's signature covers everything before its last dot, that is the header and claims
  // segments. RS256 is PKCS#1 v1.5 over SHA-256, which is what openssl dgst -sha256 -verify
  // checks.
  const size_t last = token->rfind('.');
  EXPECT_TRUE(check(token->substr(0, last), token->substr(last + 1)));
}

}  // namespace
}  // namespace velmo::token
