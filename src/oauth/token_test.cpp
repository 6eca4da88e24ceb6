/*
 * Exercises the token and revocation handlers built from one TokenEndpoint by sending them POST
 * requests and checking each against in-memory fakes of apps, codes, sessions, rotations, ID
 * tokens and revocations. Each fake records its calls, so a case checks the status and JSON body
 * and also which collaborators were reached and with what arguments. The Exchanges table covers
 * the authorization_code grant, RefreshGrant and Revocation cover the other two paths, and
 * VerifierTest calls verifierMatches directly. Captured logs are read back to check that a failure
 * logs exactly one error message and never an API key or refresh token.
 */
#include "oauth/token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/recorder_test.hpp"
#include "auth/test_support_test.hpp"
#include "authcode/errors.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "servicekit/logs/capture.hpp"

namespace velmo::oauth {
namespace {

using auth::testing::kAppA;
using auth::testing::kAppB;
using auth::testing::kRealmA;
using auth::testing::Recorder;

// The identity named by every grant fakeCodes returns, except the one for "code-nosession".
constexpr std::string_view kIdentity = "99999999-9999-4999-8999-999999999999";
// fakeSessions refuses to start a session for this identity, which is how the "session cannot
// start" case reaches a 500.
constexpr std::string_view kNoSessionIdentity = "88888888-8888-4888-8888-888888888888";
// fakeCodes compares the redirect_uri it receives with kRedirect exactly, so a request carrying
// kRedirectForm matches only if the handler form-decodes the field first.
constexpr std::string_view kRedirect = "https://app.example/cb?x=1";
constexpr std::string_view kRedirectForm = "https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1";

// fakeApps gives this id the public client type, so it is the app used for every public-client
// case.
constexpr std::string_view kPublicApp = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
// A verifier and its S256 challenge, computed independently (base64url of its SHA-256).
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mJ92ZOZQiPdQTLy2Dy5U9thOA7Q4v8";
constexpr std::string_view kChallenge = "O3Ism6fpDWn4ja0TN7IAopbTqAD3zTICe_F3q8pZhFo";

// "code-a" was issued to app A for kRedirect; "code-nosession" too, for an identity whose
// session cannot start; "code-pkce" to app A with kChallenge; "code-pub" to the public app with
// kChallenge and "code-pub-plain" to it without one; "code-openid" to app A with the scope
// "openid email" and a nonce; "code-down" meets a failing store; anything else is invalid.
class fakeCodes final : public Codes {
 public:
  // Returns an error status; no test here issues codes.
  Result<std::string> Issue(const Context&, const authcode::Grant&) override {
    return Status::Message("not used here");
  }
  // Every call is recorded before any check, so the tests can count redemptions even for codes
  // that fail. The checks run in order: store failure, redirect mismatch, the public app's codes,
  // then app A's codes. For example, "code-a" redeemed for app B passes the redirect check but
  // stops at the app A check with ErrCodeInvalid; the table calls this "code of another app".
  Result<authcode::Grant> Redeem(const Context&, std::string_view code, std::string_view app_id,
                                 std::string_view redirect_uri) override {
    calls.push_back({std::string(code), std::string(app_id), std::string(redirect_uri)});
    // Checked before the redirect, so "code-down" fails the same way whatever redirect_uri is
    // sent. The table expects the handler to answer invalid_grant here rather than server_error.
    if (code == "code-down") return Status::Message("connection refused");
    // The "other redirect_uri" case appends "%2F" to the form value, which decodes to kRedirect
    // plus "/", and fails here.
    if (redirect_uri != kRedirect) return authcode::ErrCodeInvalid;
    authcode::Grant g{.app_id = std::string(app_id),
                      .realm_id = std::string(kRealmA),
                      .identity_id = std::string(kIdentity),
                      .redirect_uri = std::string(kRedirect),
                      .scope = {},
                      .nonce = {},
                      .code_challenge = {},
                      .auth_time = {}};
    // Tested before the app A check below, so these two codes succeed only for kPublicApp.
    if (app_id == kPublicApp && (code == "code-pub" || code == "code-pub-plain")) {
      if (code == "code-pub") g.code_challenge = kChallenge;
      return g;
    }
    if (app_id != kAppA) return authcode::ErrCodeInvalid;
    if (code == "code-a") return g;
    if (code == "code-nosession") {
      g.identity_id = kNoSessionIdentity;
      return g;
    }
    if (code == "code-pkce") {
      g.code_challenge = kChallenge;
      return g;
    }
    if (code == "code-openid") {
      g.scope = "openid email";
      g.nonce = "n-1";
      return g;
    }
    return authcode::ErrCodeInvalid;
  }
  struct Call {
    std::string code, app_id, redirect_uri;
  };
  std::vector<Call> calls;
};

// Issues sessions whose tokens are derived from the identity and app, so success() can predict the
// body.
class fakeSessions final : public Sessions {
 public:
  Result<AppSession> IssueAppSession(const Context&, const std::string& identity_id,
                                     const std::string& app_id, const std::string& scope,
                                     const server::Request& r) const override {
    // The User-Agent is copied from the request, so a test can confirm that the handler passes the
    // caller's original request through.
    calls.push_back({identity_id, app_id, scope, std::string(r.headers.Get("User-Agent"))});
    if (identity_id == kNoSessionIdentity) return Status::Message("signing key unusable");
    // For app A this gives "access.<kAppA>" and "refresh.<kIdentity>", the two values success()
    // writes.
    return AppSession{"access." + app_id, "refresh." + identity_id};
  }
  struct Call {
    std::string identity_id, app_id, scope, user_agent;
  };
  // mutable because IssueAppSession is const yet must record.
  mutable std::vector<Call> calls;
};

// App A is confidential, the public app public; "down" cannot be looked up.
class fakeApps final : public Apps {
 public:
  // Each lookup is counted. "down" fails, kPublicApp is public, kAppA keeps the default client
  // type, and any other id is not found.
  Result<registry::App> LookupApp(const Context&, std::string_view app_id) override {
    ++calls;
    if (app_id == "down") return Status::Message("app store down");
    registry::App app;
    app.id = app_id;
    if (app_id == kPublicApp) {
      app.client_type = registry::kPublicClient;
    } else if (app_id != kAppA) {
      return registry::ErrNotFound;
    }
    return app;
  }
  Result<bool> RegistrationEnabled(const Context&, std::string_view) override { return false; }
  int calls = 0;
};

// "refresh-a" of app A rotates; "refresh-down" meets a failing store; anything else is refused.
class fakeRotations final : public Rotations {
 public:
  // Rotates only "refresh-a" for app A. The "another app's token" case sends refresh-a with app
  // B's key, is recorded, and is rejected here.
  Result<session::RefreshResult> Rotate(const Context&, const std::string& refresh_token,
                                        const std::string& app_id) override {
    calls.push_back(refresh_token + " " + app_id);
    if (refresh_token == "refresh-down") return Status::Message("refresh store down");
    if (refresh_token != "refresh-a" || app_id != kAppA) return session::ErrRefreshRejected;
    // The third field of the result is left empty.
    return session::RefreshResult{"access.next", "refresh.next", {}};
  }
  std::vector<std::string> calls;
};

class fakeIDTokens final : public IDTokens {
 public:
  Result<std::string> Issue(const Context&, const authcode::Grant& grant, const std::string& app_id,
                            const std::string& access_token) override {
    // Recording the nonce, app and access token lets a test check that the ID token is tied to the
    // access token just issued. The returned token is "id." plus the nonce, e.g. "id.n-1".
    calls.push_back(grant.nonce + " " + app_id + " " + access_token);
    return "id." + grant.nonce;
  }
  std::vector<std::string> calls;
};

// "refresh-down" fails; every other token is recorded.
class fakeRevocations final : public Revocations {
 public:
  Status Revoke(const Context&, const std::string& refresh_token,
                const std::string& app_id) override {
    // This fake fails before recording, so the store-failure revocation case expects an empty
    // revoked list.
    if (refresh_token == "refresh-down") return Status::Message("refresh store down");
    calls.push_back(refresh_token + " " + app_id);
    return OkStatus();
  }
  std::vector<std::string> calls;
};

// Base64-encodes user_pass as given and applies no form escaping, so a case that needs escaped
// credentials passes them already escaped.
std::string basic(std::string_view user_pass) { return "Basic " + Base64Encode(user_pass); }

// A well-formed exchange for app A, without client credentials.
std::string exchange(std::string_view code = "code-a") {
  // The redirect_uri goes in its form-encoded spelling; see kRedirectForm.
  return "grant_type=authorization_code&code=" + std::string(code) +
         "&redirect_uri=" + std::string(kRedirectForm);
}

// exchange() padded with an extra field to exactly `size` bytes.
std::string exchangeOfSize(size_t size, std::string_view credentials) {
  // size must be at least the length of the unpadded body, since append takes the difference as an
  // unsigned count. Cases that use this expect the handler to ignore the extra "pad" field.
  std::string body = exchange() + "&" + std::string(credentials) + "&pad=";
  body.append(size - body.size(), 'x');
  return body;
}

// Keys appear in the order the handler writes them. expires_in is 300 because the fixture gives
// the endpoint 300 seconds, and the body ends with a newline.
std::string success(std::string_view app = kAppA) {
  return R"({"access_token":"access.)" + std::string(app) + R"(","refresh_token":"refresh.)" +
         std::string(kIdentity) +
         R"(","token_type":"Bearer","expires_in":300})"
         "\n";
}

// The success body for app A.
const std::string kSuccess = success();

// The error body the handler writes: one "error" field and a trailing newline.
std::string errorBody(std::string_view code) {
  return R"({"error":")" + std::string(code) + "\"}\n";
}

class TokenTest : public ::testing::Test {
 protected:
  // endpoint_ holds references to the fakes and the handlers are built from endpoint_. This is
  // only sound because members are initialized in declaration order, which puts the fakes before
  // endpoint_ and endpoint_ before token_ and revoke_.
  TokenTest()
      : endpoint_{keys_,      apps_,      codes_,       sessions_,
                  rotations_, id_tokens_, revocations_, std::chrono::seconds(300)},
        token_(TokenHandler(endpoint_)),
        revoke_(RevokeHandler(endpoint_)) {}

  // Sends a form POST with no query string; the Authorization header is added only when one is
  // given.
  Recorder post(const server::Handle& handle, std::string_view authorization,
                std::string_view body) {
    server::Request r;
    r.method = "POST";
    r.remote_addr = "192.0.2.1:40000";
    if (!authorization.empty()) r.headers.Add("Authorization", authorization);
    r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    Recorder w;
    // The route parameters are left empty.
    handle(w, r, {});
    return w;
  }

  logs::LogCapture logs_;
  auth::testing::FakeKeys keys_;
  fakeApps apps_;
  fakeCodes codes_;
  fakeSessions sessions_;
  fakeRotations rotations_;
  fakeIDTokens id_tokens_;
  fakeRevocations revocations_;
  TokenEndpoint endpoint_;
  server::Handle token_, revoke_;
};

TEST_F(TokenTest, Exchanges) {
  struct Case {
    std::string name;
    std::string authorization;  // Authorization header, when not empty
    std::string body;
    std::string query;
    int status;
    std::string answer;
    // The number of API key lookups expected in keys_.
    int key_lookups;
    std::string_view redeemed_for;  // the app the code was redeemed for, or none
    std::string log;                // the one expected log message, or none
    // Only two cases override this default.
    std::string content_type = "application/x-www-form-urlencoded";
  };
  // The cases expect key-a to authenticate app A and key-b app B.
  const std::string secret_a = "client_secret=key-a";
  // An empty redeemed_for means no code may be redeemed.
  const std::string_view A = kAppA, B = kAppB, none;
  const std::string ok = kSuccess;
  // The key_lookups column shows the order of checks. Form and grant-type failures expect 0
  // lookups even with a valid key, so both are judged before the client. Public clients also
  // expect 0, because they are identified by client_id through the app lookup rather than by a
  // key. "unknown key" expects one lookup and no redemption.
  const Case cases[] = {
      // Successes, and where the parts of the request come from.
      {"Basic key, any user name", basic("someone:key-a"), exchange(), "", 200, ok, 1, A, ""},
      {"client_secret key", "", exchange() + "&" + secret_a, "", 200, ok, 1, A, ""},
      {"client_id of the key's app", "",
       exchange() + "&" + secret_a + "&client_id=" + std::string(kAppA), "", 200, ok, 1, A, ""},
      {"Basic comes before client_secret", basic("x:key-a"), exchange() + "&client_secret=key-b",
       "", 200, ok, 1, A, ""},
      {"empty Basic password falls back to client_secret", basic("key-b:"),
       exchange() + "&" + secret_a, "", 200, ok, 1, A, ""},
      {"malformed Basic falls back to client_secret", "Basic %%%", exchange() + "&" + secret_a, "",
       200, ok, 1, A, ""},
      // Standard clients form-urlencode the client id and secret before base64.
      {"form-urlencoded Basic credentials", basic(std::string(kAppA) + ":key%2Da"), exchange(), "",
       200, ok, 1, A, ""},
      {"Basic escape that does not decode falls back to client_secret", basic("x:key%zz"),
       exchange() + "&" + secret_a, "", 200, ok, 1, A, ""},
      // PKCE.
      {"verifier of the code's challenge", basic("x:key-a"),
       exchange("code-pkce") + "&code_verifier=" + std::string(kVerifier), "", 200, ok, 1, A, ""},
      {"wrong verifier", basic("x:key-a"),
       exchange("code-pkce") + "&code_verifier=" + std::string(kChallenge), "", 400,
       errorBody("invalid_grant"), 1, A, ""},
      {"no verifier for a code with a challenge", basic("x:key-a"), exchange("code-pkce"), "", 400,
       errorBody("invalid_grant"), 1, A, ""},
      {"verifier for a code without a challenge", basic("x:key-a"),
       exchange() + "&code_verifier=" + std::string(kVerifier), "", 400, errorBody("invalid_grant"),
       1, A, ""},
      // Public clients name themselves and prove the code with PKCE.
      {"public client", "",
       exchange("code-pub") + "&client_id=" + std::string(kPublicApp) +
           "&code_verifier=" + std::string(kVerifier),
       "", 200, success(kPublicApp), 0, kPublicApp, ""},
      {"public client without a verifier", "",
       exchange("code-pub") + "&client_id=" + std::string(kPublicApp), "", 400,
       errorBody("invalid_grant"), 0, kPublicApp, ""},
      {"public client, code without a challenge", "",
       exchange("code-pub-plain") + "&client_id=" + std::string(kPublicApp), "", 400,
       errorBody("invalid_grant"), 0, kPublicApp, ""},
      {"confidential client without its key", "", exchange() + "&client_id=" + std::string(kAppA),
       "", 401, errorBody("invalid_client"), 0, none, ""},
      {"unknown client_id", "", exchange() + "&client_id=" + std::string(kAppB), "", 401,
       errorBody("invalid_client"), 0, none, ""},
      {"client lookup fails", "", exchange() + "&client_id=down", "", 500,
       errorBody("server_error"), 0, none, "Failed to look up client"},
      {"fields from the query string", "", "grant_type=authorization_code&" + secret_a,
       "code=code-a&redirect_uri=" + std::string(kRedirectForm), 200, ok, 1, A, ""},
      {"body value before the query's", "", exchange() + "&" + secret_a, "code=code-b", 200, ok, 1,
       A, ""},
      {"first of repeated values", "", exchange() + "&code=code-b&" + secret_a, "", 200, ok, 1, A,
       ""},
      {"body of exactly the limit", "", exchangeOfSize(kTokenBodyLimit, secret_a), "", 200, ok, 1,
       A, ""},
      // The form.
      {"body over the limit", "", exchangeOfSize(kTokenBodyLimit + 1, secret_a), "", 400,
       errorBody("invalid_request"), 0, none, ""},
      {"bad escape in the body", basic("x:key-a"), exchange() + "&state=%zz", "", 400,
       errorBody("invalid_request"), 0, none, ""},
      {"bad escape in the query", basic("x:key-a"), exchange(), "a=%", 400,
       errorBody("invalid_request"), 0, none, ""},
      {"malformed content type", basic("x:key-a"), exchange(), "", 400,
       errorBody("invalid_request"), 0, none, "", "application/x-www-form-urlencoded; =x"},
      {"client_secret in the query", "", exchange(), secret_a, 400, errorBody("invalid_request"), 0,
       none, ""},
      {"client_secret in the query beside a Basic key", basic("x:key-a"), exchange(),
       "client_secret=", 400, errorBody("invalid_request"), 0, none, ""},
      {"JSON body is not read", basic("x:key-a"), R"({"grant_type":"authorization_code"})", "", 400,
       errorBody("unsupported_grant_type"), 0, none, "", "application/json"},
      // The grant type, judged before the client.
      {"no grant type", basic("x:key-a"), "code=code-a", "", 400,
       errorBody("unsupported_grant_type"), 0, none, ""},
      {"password grant with a valid key", basic("x:key-a"),
       "grant_type=password&username=a&password=b", "", 400, errorBody("unsupported_grant_type"), 0,
       none, ""},
      {"grant type in other letter case", basic("x:key-a"),
       "grant_type=Authorization_Code&code=code-a", "", 400, errorBody("unsupported_grant_type"), 0,
       none, ""},
      // The client.
      {"no key", "", exchange(), "", 401, errorBody("invalid_client"), 0, none, ""},
      {"empty Basic password and empty client_secret", basic("x:"),
       exchange() + "&client_secret=", "", 401, errorBody("invalid_client"), 0, none, ""},
      {"unknown key", basic("x:key-z"), exchange(), "", 401, errorBody("invalid_client"), 1, none,
       ""},
      {"key lookup fails", basic("x:broken"), exchange(), "", 500, errorBody("server_error"), 1,
       none, "Failed to authenticate app"},
      {"client_id of another app", basic("x:key-a"),
       exchange() + "&client_id=" + std::string(kAppB), "", 401, errorBody("invalid_client"), 1,
       none, ""},
      // The code: every failure looks the same to the client.
      {"code of another app", basic("x:key-b"), exchange(), "", 400, errorBody("invalid_grant"), 1,
       B, ""},
      {"no redirect_uri", basic("x:key-a"), "grant_type=authorization_code&code=code-a", "", 400,
       errorBody("invalid_grant"), 1, A, ""},
      {"other redirect_uri", basic("x:key-a"), exchange() + "%2F", "", 400,
       errorBody("invalid_grant"), 1, A, ""},
      {"unknown code", basic("x:key-a"), exchange("code-z"), "", 400, errorBody("invalid_grant"), 1,
       A, ""},
      {"redemption fails in the store", basic("x:key-a"), exchange("code-down"), "", 400,
       errorBody("invalid_grant"), 1, A, ""},
      // The session.
      {"session cannot start", basic("x:key-a"), exchange("code-nosession"), "", 500,
       errorBody("server_error"), 1, A, "Failed to issue app session"},
  };
  // Only the fakes checked below are reset between cases; apps_ and id_tokens_ keep accumulating
  // and are not checked here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.calls = 0;
    codes_.calls.clear();
    sessions_.calls.clear();
    rotations_.calls.clear();
    // Marks where this case's log lines begin, so only its own lines are inspected.
    const size_t logged = logs_.Lines().size();

    server::Request r;
    r.method = "POST";
    r.remote_addr = "192.0.2.1:40000";
    if (!c.authorization.empty()) r.headers.Add("Authorization", c.authorization);
    r.headers.Add("Content-Type", c.content_type);
    r.body = c.body;
    // Unlike post(), this sets the query string, which the query-related cases need.
    r.raw_query = c.query;
    Recorder w;
    token_(w, r, {});

    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
    // JSON is expected on every answer, errors included.
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(keys_.calls, c.key_lookups);
    // A code is redeemed only for the app the key belongs to.
    if (c.redeemed_for.empty()) {
      EXPECT_TRUE(codes_.calls.empty());
    } else {
      // An ASSERT ends the whole test, not just this case.
      ASSERT_EQ(codes_.calls.size(), 1u);
      EXPECT_EQ(codes_.calls[0].app_id, c.redeemed_for);
    }
    // A session is expected only on success, or when it is attempted and fails to start.
    EXPECT_EQ(sessions_.calls.size(),
              c.status == 200 || c.log == "Failed to issue app session" ? 1u : 0u);
    // A code exchange must never rotate a refresh token.
    EXPECT_TRUE(rotations_.calls.empty());

    const std::vector<std::string> lines = logs_.Lines();
    std::vector<std::string> messages;
    for (size_t i = logged; i < lines.size(); ++i) {
      nlohmann::json line;
      ASSERT_TRUE(json::Parse(lines[i], line)) << lines[i];
      messages.push_back(line.value("message", ""));
      EXPECT_EQ(line.value("level", ""), "error");
      // Only the three logging cases produce lines, and each maps to its own error text: key
      // store, app store or signing key.
      EXPECT_EQ(line.value("error", ""),
                c.log == "Failed to authenticate app" ? auth::testing::ErrKeyStoreDown.text
                : c.log == "Failed to look up client" ? "app store down"
                                                      : "signing key unusable");
      // No API key may appear anywhere in a log line.
      for (std::string_view key : {"key-a", "key-b", "broken"}) {
        EXPECT_EQ(lines[i].find(key), std::string::npos) << "API key logged: " << lines[i];
      }
    }
    // Exactly one message equal to c.log, or none when c.log is empty.
    EXPECT_EQ(messages,
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// Checks that Redeem receives the decoded redirect_uri and that the session is issued for the
// grant's identity and the key's app. It also checks the User-Agent and that the response carries
// no-store and no-cache headers.
TEST_F(TokenTest, SessionIsForTheGrantsIdentityAndTheKeysApp) {
  server::Request r;
  r.method = "POST";
  r.headers.Add("Authorization", basic("x:key-a"));
  r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  r.headers.Add("User-Agent", "app-server/1.0");
  r.body = exchange();
  Recorder w;
  token_(w, r, {});

  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("Pragma"), "no-cache");
  ASSERT_EQ(codes_.calls.size(), 1u);
  EXPECT_EQ(codes_.calls[0].code, "code-a");
  EXPECT_EQ(codes_.calls[0].redirect_uri, kRedirect);
  ASSERT_EQ(sessions_.calls.size(), 1u);
  EXPECT_EQ(sessions_.calls[0].identity_id, kIdentity);
  EXPECT_EQ(sessions_.calls[0].app_id, kAppA);
  EXPECT_EQ(sessions_.calls[0].user_agent, "app-server/1.0");
}

// "code-openid" yields scope "openid email" and nonce "n-1". The expected body adds id_token and
// scope after expires_in.
TEST_F(TokenTest, OpenIDScopeAddsTheIDToken) {
  Recorder w = post(token_, basic("x:key-a"), exchange("code-openid"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({"access_token":"access.)" + std::string(kAppA) +
                        R"(","refresh_token":"refresh.)" + std::string(kIdentity) +
                        R"(","token_type":"Bearer","expires_in":300,"id_token":"id.n-1",)"
                        R"("scope":"openid email"})"
                        "\n");
  // The ID token is issued with the grant's nonce, app A, and app A's fresh access token.
  EXPECT_EQ(id_tokens_.calls, std::vector<std::string>{"n-1 " + std::string(kAppA) + " access." +
                                                       std::string(kAppA)});
  ASSERT_EQ(sessions_.calls.size(), 1u);
  EXPECT_EQ(sessions_.calls[0].scope, "openid email");

  // Without "openid" there is no ID token.
  id_tokens_.calls.clear();
  // A grant without "openid" produces neither an id_token nor a scope field.
  EXPECT_EQ(post(token_, basic("x:key-a"), exchange()).body, kSuccess);
  EXPECT_TRUE(id_tokens_.calls.empty());
}

// The public-client case reaches Rotate with kPublicApp and is refused there. Missing-token and
// missing-client cases expect no rotation at all, so those checks come first.
TEST_F(TokenTest, RefreshGrant) {
  const struct {
    std::string name;
    std::string authorization, body;
    int status;
    std::string answer;
    std::vector<std::string> rotated;
    std::string log = {};
  } cases[] = {
      {"rotates",
       basic("x:key-a"),
       "grant_type=refresh_token&refresh_token=refresh-a",
       200,
       R"({"access_token":"access.next","refresh_token":"refresh.next","token_type":"Bearer",)"
       R"("expires_in":300})"
       "\n",
       {"refresh-a " + std::string(kAppA)}},
      {"client_secret_post",
       "",
       "grant_type=refresh_token&refresh_token=refresh-a&client_secret=key-a",
       200,
       R"({"access_token":"access.next","refresh_token":"refresh.next","token_type":"Bearer",)"
       R"("expires_in":300})"
       "\n",
       {"refresh-a " + std::string(kAppA)}},
      {"another app's token",
       basic("x:key-b"),
       "grant_type=refresh_token&refresh_token=refresh-a",
       400,
       errorBody("invalid_grant"),
       {"refresh-a " + std::string(kAppB)}},
      {"public client",
       "",
       "grant_type=refresh_token&refresh_token=refresh-p&client_id=" + std::string(kPublicApp),
       400,
       errorBody("invalid_grant"),
       {"refresh-p " + std::string(kPublicApp)}},
      {"no token",
       basic("x:key-a"),
       "grant_type=refresh_token",
       400,
       errorBody("invalid_request"),
       {}},
      {"no client",
       "",
       "grant_type=refresh_token&refresh_token=refresh-a",
       401,
       errorBody("invalid_client"),
       {}},
      {"store fails",
       basic("x:key-a"),
       "grant_type=refresh_token&refresh_token=refresh-down",
       500,
       errorBody("server_error"),
       {"refresh-down " + std::string(kAppA)},
       "Failed to refresh app session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rotations_.calls.clear();
    const size_t logged = logs_.Lines().size();
    Recorder w = post(token_, c.authorization, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
    EXPECT_EQ(rotations_.calls, c.rotated);
    EXPECT_TRUE(codes_.calls.empty());
    EXPECT_TRUE(sessions_.calls.empty());
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
    }
    const std::vector<std::string> lines = logs_.Lines();
    // Only the store-failure case may log, and then exactly once.
    EXPECT_EQ(lines.size() - logged, c.log.empty() ? 0u : 1u);
    for (size_t i = logged; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(c.log), std::string::npos) << lines[i];
      // No refresh token value may be logged.
      EXPECT_EQ(lines[i].find("refresh-"), std::string::npos) << "token logged: " << lines[i];
    }
  }
}

// A successful revocation answers 200 with an empty body.
TEST_F(TokenTest, Revocation) {
  const struct {
    std::string name;
    std::string authorization, body;
    int status;
    std::string answer;
    std::vector<std::string> revoked;
  } cases[] = {
      {"confidential client",
       basic("x:key-a"),
       "token=refresh-a&token_type_hint=refresh_token",
       200,
       "",
       {"refresh-a " + std::string(kAppA)}},
      {"public client",
       "",
       "token=refresh-p&client_id=" + std::string(kPublicApp),
       200,
       "",
       {"refresh-p " + std::string(kPublicApp)}},
      {"no token",
       basic("x:key-a"),
       "token_type_hint=refresh_token",
       400,
       errorBody("invalid_request"),
       {}},
      {"unauthenticated", "", "token=refresh-a", 401, errorBody("invalid_client"), {}},
      {"wrong key", basic("x:key-z"), "token=refresh-a", 401, errorBody("invalid_client"), {}},
      {"store fails", basic("x:key-a"), "token=refresh-down", 500, errorBody("server_error"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    revocations_.calls.clear();
    Recorder w = post(revoke_, c.authorization, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
    EXPECT_EQ(revocations_.calls, c.revoked);
  }
}

// The accepted verifier length runs from 43 to 128 characters. kVerifier has 43, so its
// 42-character prefix fails on length alone. The "not unreserved" case is 43 characters long and
// fails only because of the "+".
TEST(VerifierTest, MatchesOnlyItsS256Challenge) {
  const struct {
    std::string name, verifier;
    bool ok;
  } cases[] = {
      {"the verifier", std::string(kVerifier), true},
      {"the challenge itself", std::string(kChallenge), false},
      {"one letter changed", "eBjftJeZ4CVP-mJ92ZOZQiPdQTLy2Dy5U9thOA7Q4v8", false},
      {"empty", "", false},
      {"42 characters", std::string(kVerifier.substr(0, 42)), false},
      {"129 characters", std::string(129, 'a'), false},
      {"not unreserved", std::string(kVerifier.substr(0, 42)) + "+", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifierMatches(c.verifier, kChallenge), c.ok);
  }
  // A 128-character verifier is accepted against its own challenge.
  const std::string longest(128, '~');
  // 128 is the upper bound, and "~" counts as an allowed character.
  EXPECT_TRUE(verifierMatches(longest, Base64URLEncode(SHA256(longest))));
}

}  // namespace
}  // namespace velmo::oauth
