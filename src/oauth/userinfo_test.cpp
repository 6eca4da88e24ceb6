/*
 * Tests ID token issuing and the UserInfo endpoint against a fake identity store and a signer on a
 * fake clock. The ID token test builds one grant and varies its scope and nonce. It compares the
 * decoded payload with a common claim set plus each case's extras, then checks the header and
 * signature against the same signer. The UserInfo fixture wires a verifier that trusts that
 * signer's key set into the handler, mints bearer tokens with the signer, and records the
 * handler's status, challenge header and body. A last test feeds hand-built tokens to
 * unverifiedAudience.
 */
#include "oauth/userinfo.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/recorder_test.hpp"
#include "auth/test_support_test.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "identity/errors.hpp"
#include "oauth/token.hpp"
#include "servicekit/logs/capture.hpp"
#include "token/verifier.hpp"

namespace velmo::oauth {
namespace {

using auth::testing::kAppA;
using auth::testing::Recorder;
using namespace std::chrono_literals;

const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1));

constexpr std::string_view kAnn = "11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr std::string_view kBob = "22222222-bbbb-4bbb-8bbb-bbbbbbbbbbbb";  // disabled
constexpr std::string_view kGone = "33333333-cccc-4ccc-8ccc-cccccccccccc";
constexpr std::string_view kDown = "44444444-dddd-4ddd-8ddd-dddddddddddd";

// Ann (verified, named) and Bob (disabled); kDown fails; anyone else is not found.
class fakeIdentities final : public identity::Reader {
 public:
  // Answers by id alone. kDown fails with a plain message status, kAnn and kBob get fixed records,
  // and every other id, kGone included, gets identity::ErrNotFound.
  Result<identity::Identity> Get(const Context&, std::string_view id) override {
    if (id == kDown) return Status::Message("identity store down");
    identity::Identity who;
    who.id = id;
    if (id == kAnn) {
      who.email = "ann@example.com";
      who.email_verified = true;
      who.full_name = "Ann Example";
      return who;
    }
    if (id == kBob) {
      who.email = "bob@example.com";
      who.disabled = true;
      return who;
    }
    return identity::ErrNotFound;
  }
};

// Decodes the middle segment of a compact JWT, between the first and second dot, as base64url
// JSON. A segment that does not decode or parse gives a JSON null, which never equals an expected
// object, so the comparison fails instead of the test stopping.
nlohmann::json payloadOf(const std::string& jwt) {
  const size_t a = jwt.find('.');
  const size_t b = jwt.find('.', a + 1);
  std::optional<std::string> text = Base64URLDecode(jwt.substr(a + 1, b - a - 1));
  if (!text) return nullptr;
  nlohmann::json v;
  if (!json::Parse(*text, v)) return nullptr;
  return v;
}

TEST(IDTokenTest, Claims) {
  FakeClock clock(kT0);
  const token::Signer signer = auth::testing::SignerOn(clock);
  const token::KeyRing keys(signer, 1h, clock);
  fakeIdentities identities;
  SignerIDTokens id_tokens(keys, identities, 300s, clock);
  const authcode::Grant base{.app_id = std::string(kAppA),
                             .realm_id = "r",
                             .identity_id = std::string(kAnn),
                             .redirect_uri = "https://app.example/cb",
                             .scope = "openid",
                             .nonce = {},
                             .code_challenge = {},
                             .auth_time = kT0 - 20s};
  // at_hash worked by hand: the first 16 bytes of SHA-256("access-token"), base64url.
  const std::string at_hash = Base64URLEncode(SHA256("access-token").substr(0, 16));
  // Claims every case must carry. exp is the issue time plus the 300 s lifetime given to
  // SignerIDTokens, and auth_time is the grant's kT0 - 20s, all as whole seconds since the epoch.
  const nlohmann::json always = {
      {"iss", "iss"},
      {"sub", kAnn},
      {"aud", kAppA},
      {"exp", std::chrono::floor<std::chrono::seconds>((kT0 + 300s).time_since_epoch()).count()},
      {"iat", std::chrono::floor<std::chrono::seconds>(kT0.time_since_epoch()).count()},
      {"auth_time",
       std::chrono::floor<std::chrono::seconds>((kT0 - 20s).time_since_epoch()).count()},
      {"at_hash", at_hash}};
  struct Case {
    std::string name;
    std::string scope, nonce;
    nlohmann::json extra;
  };
  // Each case's extras are merged over the common claims. A nonce appears only when the grant has
  // one, the email pair only with the email scope, and the profile scope adds no claim to the ID
  // token.
  const Case cases[] = {
      {"openid only", "openid", "", nlohmann::json::object()},
      {"nonce", "openid", "n-0S6", {{"nonce", "n-0S6"}}},
      {"email", "openid email", "", {{"email", "ann@example.com"}, {"email_verified", true}}},
      {"profile adds nothing to the ID token", "openid profile", "", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    authcode::Grant g = base;
    g.scope = c.scope;
    g.nonce = c.nonce;
    Result<std::string> jwt = id_tokens.Issue(Context(), g, std::string(kAppA), "access-token");
    ASSERT_TRUE(jwt.ok()) << jwt.status().text();
    nlohmann::json want = always;
    want.update(c.extra);
    EXPECT_EQ(payloadOf(*jwt), want);
    // Signed like an access token: same header, and the signature checks with the key.
    EXPECT_EQ(jwt->substr(0, jwt->find('.') + 1),
              signer.SignJWT("{}")->substr(0, jwt->find('.') + 1));
    // The signing input is everything before the last dot; the test expects re-signing it with the
    // same signer to give the token's last segment.
    const std::string input = jwt->substr(0, jwt->rfind('.'));
    EXPECT_EQ(jwt->substr(jwt->rfind('.') + 1), *signer.Sign(input));
  }

  // A grant for an identity the store does not know makes Issue fail with ErrNotFound instead of
  // returning a token.
  authcode::Grant gone = base;
  gone.identity_id = kGone;
  EXPECT_TRUE(Is(id_tokens.Issue(Context(), gone, std::string(kAppA), "a"), identity::ErrNotFound));
}

// A fixture constructor cannot use ASSERT, so a verifier that cannot be built from the signer's
// key set aborts the run.
token::Verifier trusting(const token::Signer& signer, const Clock& clock) {
  Result<token::Verifier> v = token::NewVerifier("iss", signer.JWKS(), clock);
  if (!v.ok()) std::abort();
  return std::move(*v);
}

class UserInfoTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the clock exists before the signer that reads it
  // and before the verifier that trusts the signer. The handler is built last, over that verifier
  // and the fake store.
  UserInfoTest()
      : clock_(kT0),
        signer_(auth::testing::SignerOn(clock_)),
        verifier_(trusting(signer_, clock_)),
        handle_(UserInfoHandler(verifier_, identities_, "console")) {}

  // Mints a token through the fixture's signer with a 300 s lifetime; on failure the test is
  // marked failed and an empty string comes back.
  std::string issue(std::string_view sub, std::string_view aud, std::string_view scope) {
    Result<std::string> t = signer_.Issue(
        token::Claims{std::string(sub), std::string(aud), "family", "", std::string(scope)}, 300s);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : "";
  }

  // Adds no Authorization header at all when the argument is empty, so the no-token case differs
  // from one that sends an empty header value.
  Recorder get(std::string_view authorization) {
    server::Request r;
    r.method = "GET";
    if (!authorization.empty()) r.headers.Add("Authorization", authorization);
    Recorder w;
    handle_(w, r, {});
    return w;
  }

  logs::LogCapture logs_;
  FakeClock clock_;
  token::Signer signer_;
  token::Verifier verifier_;
  fakeIdentities identities_;
  server::Handle handle_;
};

TEST_F(UserInfoTest, Answers) {
  const std::string app(kAppA);
  // Issued at kT0 and then made stale by advancing the clock 301 s, one second past its 300 s
  // lifetime. Every other token is minted after the advance and is still valid.
  const std::string expired = issue(kAnn, app, "openid email");
  clock_.Advance(301s);
  struct Case {
    std::string name;
    std::string authorization;
    int status;
    std::string challenge;
    std::string body;
  };
  const std::string invalid = R"(Bearer error="invalid_token")";
  const std::string invalid_body = R"({"error":"invalid_token"})"
                                   "\n";
  // A missing or non-Bearer header gets a bare Bearer challenge and an empty object. A token that
  // fails verification, carries the console audience, or names a disabled or unknown identity gets
  // invalid_token. A valid token without openid gets 403, and a store failure gets 500 with no
  // challenge. The scheme matches in any letter case.
  const Case cases[] = {
      {"openid only", "Bearer " + issue(kAnn, app, "openid"), 200, "",
       R"({"sub":"11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa"})"
       "\n"},
      {"email and profile", "bearer " + issue(kAnn, app, "openid email profile"), 200, "",
       R"({"sub":"11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa","email":"ann@example.com",)"
       R"("email_verified":true,"name":"Ann Example"})"
       "\n"},
      {"no token at all", "", 401, "Bearer", "{}\n"},
      {"another scheme", "Basic eDp5", 401, "Bearer", "{}\n"},
      {"not a token", "Bearer abc", 401, invalid, invalid_body},
      {"a console token", "Bearer " + issue(kAnn, "console", "openid"), 401, invalid, invalid_body},
      {"expired", "Bearer " + expired, 401, invalid, invalid_body},
      {"signed by another key",
       "Bearer " + *auth::testing::OtherSigner().Issue(
                       token::Claims{std::string(kAnn), app, "f", "", "openid"}, 300s),
       401, invalid, invalid_body},
      {"without openid", "Bearer " + issue(kAnn, app, "email"), 403,
       R"(Bearer error="insufficient_scope")",
       R"({"error":"insufficient_scope"})"
       "\n"},
      {"disabled user", "Bearer " + issue(kBob, app, "openid"), 401, invalid, invalid_body},
      {"deleted user", "Bearer " + issue(kGone, app, "openid"), 401, invalid, invalid_body},
      {"identity store fails", "Bearer " + issue(kDown, app, "openid"), 500, "",
       R"({"error":"server_error"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = get(c.authorization);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("WWW-Authenticate"), c.challenge);
    EXPECT_EQ(w.body, c.body);
  }
}

// unverifiedAudience reads the payload without checking the signature. Only a string aud comes
// back; an array aud, a missing aud, a non-object payload, a segment that is not base64url or a
// token without dots all give empty text.
TEST(UnverifiedAudienceTest, ReadsOnlyAStringAudience) {
  // Wraps a payload between a fixed header segment and a placeholder signature.
  const auto jwt = [](std::string_view payload) {
    return "e30." + Base64URLEncode(payload) + ".sig";
  };
  const struct {
    std::string token, want;
  } cases[] = {
      {jwt(R"({"aud":"app"})"), "app"},
      {jwt(R"({"aud":["app"]})"), ""},
      {jwt(R"({"sub":"x"})"), ""},
      {jwt("[]"), ""},
      {"e30.%%%.sig", ""},
      {"no-dots", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(unverifiedAudience(c.token), c.want);
  }
}

}  // namespace
}  // namespace velmo::oauth
