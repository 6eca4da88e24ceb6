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

constexpr std::string_view kIdentity = "99999999-9999-4999-8999-999999999999";
constexpr std::string_view kNoSessionIdentity = "88888888-8888-4888-8888-888888888888";
constexpr std::string_view kRedirect = "https://app.example/cb?x=1";
constexpr std::string_view kRedirectForm = "https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1";

// "code-a" was issued to app A for kRedirect; "code-nosession" too, for an identity whose
// session cannot start; "code-down" meets a failing store; anything else is invalid.
class fakeCodes final : public Codes {
 public:
  Result<std::string> Issue(const Context&, const authcode::Grant&) override {
    return Status::Message("not used here");
  }
  Result<authcode::Grant> Redeem(const Context&, std::string_view code, std::string_view app_id,
                                 std::string_view redirect_uri) override {
    calls.push_back({std::string(code), std::string(app_id), std::string(redirect_uri)});
    if (code == "code-down") return Status::Message("connection refused");
    const bool bound = app_id == kAppA && redirect_uri == kRedirect;
    if (bound && code == "code-a") {
      return authcode::Grant{std::string(kAppA), std::string(kRealmA), std::string(kIdentity),
                             std::string(kRedirect)};
    }
    if (bound && code == "code-nosession") {
      return authcode::Grant{std::string(kAppA), std::string(kRealmA),
                             std::string(kNoSessionIdentity), std::string(kRedirect)};
    }
    return authcode::ErrCodeInvalid;
  }
  struct Call {
    std::string code, app_id, redirect_uri;
  };
  std::vector<Call> calls;
};

class fakeSessions final : public Sessions {
 public:
  Result<AppSession> IssueAppSession(const Context&, const std::string& identity_id,
                                     const std::string& app_id, const server::Request& r) override {
    calls.push_back({identity_id, app_id, std::string(r.headers.Get("User-Agent"))});
    if (identity_id == kNoSessionIdentity) return Status::Message("signing key unusable");
    return AppSession{"access." + app_id, "refresh." + identity_id};
  }
  struct Call {
    std::string identity_id, app_id, user_agent;
  };
  std::vector<Call> calls;
};

std::string basic(std::string_view user_pass) { return "Basic " + Base64Encode(user_pass); }

// A well-formed exchange for app A, without client credentials.
std::string exchange(std::string_view code = "code-a") {
  return "grant_type=authorization_code&code=" + std::string(code) +
         "&redirect_uri=" + std::string(kRedirectForm);
}

// exchange() padded with an extra field to exactly `size` bytes.
std::string exchangeOfSize(size_t size, std::string_view credentials) {
  std::string body = exchange() + "&" + std::string(credentials) + "&pad=";
  body.append(size - body.size(), 'x');
  return body;
}

const std::string kSuccess = R"({"access_token":"access.)" + std::string(kAppA) +
                             R"(","refresh_token":"refresh.)" + std::string(kIdentity) +
                             R"(","token_type":"Bearer"})"
                             "\n";

std::string errorBody(std::string_view code) {
  return R"({"error":")" + std::string(code) + "\"}\n";
}

class TokenTest : public ::testing::Test {
 protected:
  TokenTest() : token_(Token(keys_, codes_, sessions_)) {}

  logs::LogCapture logs_;
  auth::testing::FakeKeys keys_;
  fakeCodes codes_;
  fakeSessions sessions_;
  server::Handle token_;
};

TEST_F(TokenTest, Exchanges) {
  struct Case {
    std::string name;
    std::string authorization;  // Authorization header, when not empty
    std::string body;
    std::string query;
    int status;
    std::string answer;
    int key_lookups;
    std::string_view redeemed_for;  // the app the code was redeemed for, or none
    std::string log;                // the one expected log message, or none
    std::string content_type = "application/x-www-form-urlencoded";
  };
  const std::string secret_a = "client_secret=key-a";
  const std::string_view A = kAppA, B = kAppB, none;
  const std::string ok = kSuccess;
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
      {"refresh grant with a valid key", basic("x:key-a"),
       "grant_type=refresh_token&refresh_token=r", "", 400, errorBody("unsupported_grant_type"), 0,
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys_.calls = 0;
    codes_.calls.clear();
    sessions_.calls.clear();
    const size_t logged = logs_.Lines().size();

    server::Request r;
    r.method = "POST";
    r.remote_addr = "192.0.2.1:40000";
    if (!c.authorization.empty()) r.headers.Add("Authorization", c.authorization);
    r.headers.Add("Content-Type", c.content_type);
    r.body = c.body;
    r.raw_query = c.query;
    Recorder w;
    token_(w, r, {});

    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.answer);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(keys_.calls, c.key_lookups);
    // A code is redeemed only for the app the key belongs to.
    if (c.redeemed_for.empty()) {
      EXPECT_TRUE(codes_.calls.empty());
    } else {
      ASSERT_EQ(codes_.calls.size(), 1u);
      EXPECT_EQ(codes_.calls[0].app_id, c.redeemed_for);
    }
    EXPECT_EQ(sessions_.calls.size(),
              c.status == 200 || c.log == "Failed to issue app session" ? 1u : 0u);

    const std::vector<std::string> lines = logs_.Lines();
    std::vector<std::string> messages;
    for (size_t i = logged; i < lines.size(); ++i) {
      nlohmann::json line;
      ASSERT_TRUE(json::Parse(lines[i], line)) << lines[i];
      messages.push_back(line.value("message", ""));
      EXPECT_EQ(line.value("level", ""), "error");
      EXPECT_EQ(line.value("error", ""), c.log == "Failed to authenticate app"
                                             ? auth::testing::ErrKeyStoreDown.text
                                             : "signing key unusable");
      for (std::string_view key : {"key-a", "key-b", "broken"}) {
        EXPECT_EQ(lines[i].find(key), std::string::npos) << "API key logged: " << lines[i];
      }
    }
    EXPECT_EQ(messages,
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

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

}  // namespace
}  // namespace velmo::oauth
