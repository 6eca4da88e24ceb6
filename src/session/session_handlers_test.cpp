/*
 * Drives the login and refresh handlers end to end over a fixed clock, a real signer and verifier,
 * a fake refresh-token store and fakes for credentials, console accounts and app keys. Helpers
 * build each kind of request (login body, console cookie, app client with Basic credentials and a
 * urlencoded form), and `seed` starts families directly in the store. Tests check statuses,
 * bodies, Content-Type and cookie headers, what the credential fake was asked and which rows the
 * store holds, so a Set-Cookie plaintext can be traced to its stored hash. Log captures confirm
 * failures are logged and that passwords and API keys are not.
 */
#include "session/session_handlers.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "auth/recorder_test.hpp"
#include "auth/test_support_test.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/logs/logger.hpp"
#include "session/fake_refresh_store_test.hpp"
#include "session/test_config_test.hpp"
#include "token/verifier.hpp"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;
using auth::testing::FakeKeys;
using auth::testing::kAppA;
using auth::testing::kAppB;
using auth::testing::kRealmA;
using auth::testing::Recorder;

constexpr std::string_view kIdentity = "99999999-9999-4999-8999-999999999999";

// Accepts one email/password pair; records what it was asked.
class fakeCredentials final : public credentials::Service {
 public:
  Result<std::string> AuthorizeCredentials(const Context&, std::string_view realm_id,
                                           std::string_view email, std::string_view password,
                                           std::string_view ip) override {
    calls.push_back(
        {std::string(realm_id), std::string(email), std::string(password), std::string(ip)});
    // Any password starting with "right" is accepted, so loginBody can pad it with x's and still
    // sign in.
    if (email == "ok@example.com" && password.starts_with("right")) return std::string(kIdentity);
    return credentials::ErrUnauthorized;
  }
  bool Overloaded() const override { return overloaded; }
  // While overloaded a default Admission is returned, which the gate test sees as refused;
  // otherwise Unbounded admits.
  Admission Admit() const override { return overloaded ? Admission() : Admission::Unbounded(); }
  struct Call {
    std::string realm_id, email, password, ip;
  };
  std::vector<Call> calls;
  bool overloaded = false;
};

// Captures log lines for the life of the fixture.
using logs::LogCapture;

// Builds a Basic header from the unencoded user:pass text.
std::string basic(std::string_view user_pass) { return "Basic " + Base64Encode(user_pass); }

class SessionHandlersTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: refresher_ uses store_, signer_ and clock_, and both
  // handles use the fakes and refresher_, all declared above them. The login cookie's Expires is
  // seven days after this clock's start.
  SessionHandlersTest()
      : clock_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}),
        signer_(auth::testing::TestSigner()),
        verifier_(*token::NewVerifier("iss", signer_.JWKS())),
        refresher_(store_, signer_, testing::TestConfig(), clock_),
        login_(LoginHandler(creds_, accounts_, signer_, testing::TestConfig(), store_, clock_)),
        refresh_(RefreshHandler(refresher_, keys_)) {}

  Recorder serve(const server::Handle& h, server::Request r) {
    Recorder w;
    // Every request defaults to a POST from a fixed peer, so parseForm reads urlencoded bodies and
    // the client address is never empty.
    if (r.method.empty()) r.method = "POST";
    if (r.remote_addr.empty()) r.remote_addr = "192.0.2.1:40000";
    h(w, r, {});
    return w;
  }

  // Starts a family directly in the store; returns its first plaintext.
  std::string seed(std::optional<std::string> app) {
    server::Request r;
    // Stores a family without going through login, bound to `app` when given, built from an empty
    // request.
    Result<StartedSession> s = startSession(Context(), store_, testing::TestConfig(), clock_,
                                            std::string(kIdentity), NewUUID(), std::move(app), r);
    EXPECT_TRUE(s.ok());
    return s->plaintext;
  }

  server::Request loginRequest(std::string body) {
    server::Request r;
    r.body = std::move(body);
    return r;
  }

  server::Request consoleRefresh(std::string_view cookie) {
    server::Request r;
    r.headers.Add("Cookie", "refresh_token=" + std::string(cookie));
    return r;
  }

  server::Request appRefresh(std::string_view key, std::string body, std::string query = "") {
    server::Request r;
    // The user part "client" plays no role: the key is what follows the first colon.
    r.headers.Add("Authorization", basic("client:" + std::string(key)));
    r.headers.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = std::move(body);
    r.raw_query = std::move(query);
    return r;
  }

  LogCapture logs_;
  FakeClock clock_;
  token::Signer signer_;
  token::Verifier verifier_;
  testing::FakeRefreshStore store_;
  fakeCredentials creds_;
  auth::testing::FakeConsoleAccounts accounts_;
  auth::testing::FakeKeys keys_;
  RefreshService refresher_;
  server::Handle login_;
  server::Handle refresh_;
};

// A login body of exactly `size` bytes: the password is padded to fit.
std::string loginBody(size_t size) {
  const std::string head = R"({"realm_id":"r","email":"ok@example.com","password":"right)";
  const std::string tail = R"("})";
  // `size` must be at least the combined length of head and tail; the x's keep the password
  // starting with "right", so a decodable body signs in.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(SessionHandlersTest, LoginSuccess) {
  server::Request r = loginRequest(R"({"realm_id":"r1","email":"ok@example.com",)"
                                   R"("password":"right","extra":[1,2]})");
  r.remote_addr = "127.0.0.1:5555";
  // Behind this peer and header the test expects the last X-Forwarded-For entry as the client
  // address, both in the credential call and in the stored row.
  r.headers.Add("X-Forwarded-For", "10.0.0.1, 203.0.113.7");
  r.headers.Add("User-Agent", "test-agent");
  Recorder w = serve(login_, std::move(r));

  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("Pragma"), "no-cache");
  ASSERT_EQ(creds_.calls.size(), 1u);
  EXPECT_EQ(creds_.calls[0].realm_id, "r1");
  EXPECT_EQ(creds_.calls[0].ip, "203.0.113.7");

  const auto cookies = w.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  ASSERT_EQ(store_.rows.size(), 1u);
  const RefreshToken& row = store_.rows.begin()->second;
  // The plaintext is the 43 characters after the 14-character "refresh_token=" prefix; the row
  // keeps its hash.
  const std::string plaintext(cookies[0].substr(14, 43));
  EXPECT_EQ(hashRefreshToken(plaintext), row.token_hash);
  EXPECT_EQ(cookies[0], "refresh_token=" + plaintext +
                            "; Path=/api/v1/refresh; Expires=Thu, 08 Jan 2026 00:00:00 GMT; "
                            "HttpOnly; Secure; SameSite=Strict");
  // No app id makes it a console session; it carries the request's user agent and address.
  EXPECT_EQ(row.app_id, std::nullopt);
  EXPECT_EQ(row.user_agent, "test-agent");
  EXPECT_EQ(row.ip, "203.0.113.7");

  nlohmann::json body;
  ASSERT_TRUE(json::Parse(w.body, body)) << w.body;
  EXPECT_EQ(w.body.back(), '\n');
  // The token verifies for the console audience, names the stored row's family and has an empty
  // realm claim.
  Result<token::Claims> claims = verifier_.Verify(body["token"].get<std::string>(), "console");
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->subject, kIdentity);
  EXPECT_EQ(claims->family_id, row.family_id);
  EXPECT_EQ(claims->realm_id, "");
}

TEST_F(SessionHandlersTest, LoginFailures) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    bool reaches_credentials;
  };
  // Bodies that fail to decode never reach the credential check; every other case does, including
  // a right password in a non-console realm, which answers exactly like a wrong one. The 1024-byte
  // body ends at the limit and decodes; at 1025 bytes its closing brace falls past the scanned
  // head. Trailing bytes, even thousands past the limit, are ignored once the value has ended.
  // Cases without realm_id use the default console realm.
  const Case cases[] = {
      {"1024 bytes decode", loginBody(1024), 200, "", true},
      {"1025 bytes do not", loginBody(1025), 400, "invalid request body", false},
      {"empty body", "", 400, "invalid request body", false},
      {"only white space", "  \n ", 400, "invalid request body", false},
      {"malformed", R"({"email":)", 400, "invalid request body", false},
      {"not an object", R"(["a"])", 400, "invalid request body", false},
      {"a string", R"("x")", 400, "invalid request body", false},
      {"member of the wrong type", R"({"email":5})", 400, "invalid request body", false},
      {"trailing bytes ignored", R"({"email":"ok@example.com","password":"right"} trailing)", 200,
       "", true},
      {"trailing bytes past the limit ignored",
       R"({"email":"ok@example.com","password":"right"})" + std::string(5000, '!'), 200, "", true},
      {"wrong password", R"({"realm_id":"r","email":"ok@example.com","password":"wrong"})", 401,
       "invalid credentials", true},
      {"missing members count as empty", R"({})", 401, "invalid credentials", true},
      // Only a console account signs in here; an app's realm is answered like a wrong password,
      // after the same password check.
      {"right password in an app's realm",
       R"({"realm_id":"app-realm","email":"ok@example.com","password":"right"})", 401,
       "invalid credentials", true},
      {"wrong password in an app's realm",
       R"({"realm_id":"app-realm","email":"ok@example.com","password":"wrong"})", 401,
       "invalid credentials", true},
      {"realm lookup fails", R"({"realm_id":"broken","email":"ok@example.com","password":"right"})",
       401, "invalid credentials", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    creds_.calls.clear();
    Recorder w = serve(login_, loginRequest(c.body));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(creds_.calls.size(), c.reaches_credentials ? 1u : 0u);
    // Error answers are bare: a JSON body without Content-Type, no cookie, and no stored row.
    if (c.status != 200) {
      EXPECT_EQ(w.body, R"({"error":")" + c.answer + "\"}\n");
      EXPECT_FALSE(w.headers.Has("Content-Type"));
      EXPECT_FALSE(w.headers.Has("Set-Cookie"));
      EXPECT_TRUE(store_.rows.empty());
    }
    // Successful cases store a family, so rows are cleared between cases.
    store_.rows.clear();
  }
}

TEST_F(SessionHandlersTest, LoginWithoutRealmUsesTheOnlyConsoleRealm) {
  const std::string body = R"({"email":"ok@example.com","password":"right"})";
  // Without realm_id the fake accounts' single console realm, "console-realm", is used.
  Recorder w = serve(login_, loginRequest(body));
  EXPECT_EQ(w.status, 200) << w.body;
  ASSERT_EQ(creds_.calls.size(), 1u);
  EXPECT_EQ(creds_.calls[0].realm_id, "console-realm");

  // A realm id that is given is used as it is.
  creds_.calls.clear();
  serve(login_, loginRequest(R"({"realm_id":"r2","email":"ok@example.com","password":"right"})"));
  ASSERT_EQ(creds_.calls.size(), 1u);
  EXPECT_EQ(creds_.calls[0].realm_id, "r2");

  struct Case {
    const char* name;
    std::vector<std::string> realms;
    Status error;
    int status;
    std::string answer;
  };
  // When the realm cannot be chosen (several, none, or a failed lookup) the handler answers before
  // any credential check, and sets no cookie.
  const Case cases[] = {
      {"several console realms",
       {"c1", "c2"},
       OkStatus(),
       400,
       R"({"error":"realm_id is required"})"
       "\n"},
      {"no console realm",
       {},
       OkStatus(),
       401,
       R"({"error":"invalid credentials"})"
       "\n"},
      {"lookup failure",
       {},
       Status::Message("connection refused"),
       500,
       R"({"error":"internal error"})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    creds_.calls.clear();
    accounts_.console_realms = c.realms;
    accounts_.realms_error = c.error;
    Recorder failed = serve(login_, loginRequest(body));
    EXPECT_EQ(failed.status, c.status);
    EXPECT_EQ(failed.body, c.answer);
    EXPECT_TRUE(creds_.calls.empty());
    EXPECT_FALSE(failed.headers.Has("Set-Cookie"));
  }
}

TEST_F(SessionHandlersTest, SignInGateRefusesAtOnceWhileOverloaded) {
  int wrapped = 0;
  // The counter shows the refusal is wrapped once, when the gate is built, not per request.
  const server::Gate gate = SignInGate(creds_, [&wrapped](server::Handle h) {
    ++wrapped;
    return h;
  });
  EXPECT_EQ(wrapped, 1) << "the refusal is wrapped like the route";
  creds_.overloaded = true;
  EXPECT_FALSE(gate.admit(server::Request{}));
  // The gate's refusal carries Content-Type application/json, unlike the bare 503 LoginHandler
  // writes for an overloaded credential check.
  Recorder refused = serve(gate.refused, {});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
  EXPECT_EQ(refused.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(refused.body, "{\"error\":\"service overloaded\"}\n");
  creds_.overloaded = false;
  EXPECT_TRUE(gate.admit(server::Request{}));
}

TEST_F(SessionHandlersTest, LoginStoreFailureSendsNoToken) {
  // The store refuses to create the family after the password check and token signing have
  // succeeded.
  store_.fail_create = Status::Message("connection refused");
  Recorder w = serve(login_, loginRequest(R"({"email":"ok@example.com","password":"right"})"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"failed to start session\"}\n");
  EXPECT_FALSE(w.headers.Has("Set-Cookie"));
  EXPECT_FALSE(w.headers.Has("Content-Type"));
  const std::string log = logs_.All();
  EXPECT_NE(log.find(R"("message":"Failed to start session")"), std::string::npos) << log;
  EXPECT_NE(log.find("connection refused"), std::string::npos) << log;
  // The password "right" must appear nowhere in the logged failure.
  EXPECT_EQ(log.find("right"), std::string::npos) << "password logged: " << log;
}

TEST_F(SessionHandlersTest, ConsoleRefreshRotatesTheCookie) {
  const std::string first = seed(std::nullopt);
  Recorder w = serve(refresh_, consoleRefresh(first));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("Pragma"), "no-cache");
  const auto cookies = w.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // Rotation hands out a different plaintext whose hash is now a stored row.
  const std::string next(cookies[0].substr(14, 43));
  EXPECT_NE(next, first);
  EXPECT_TRUE(store_.rows.count(hashRefreshToken(next)));
  nlohmann::json body;
  ASSERT_TRUE(json::Parse(w.body, body));
  EXPECT_TRUE(verifier_.Verify(body["token"].get<std::string>(), "console").ok());
  // The body is not read on the console path.
  server::Request with_body = consoleRefresh(next);
  with_body.body = "not json at all";
  EXPECT_EQ(serve(refresh_, std::move(with_body)).status, 200);
}

TEST_F(SessionHandlersTest, ConsoleRefreshFailures) {
  const std::string app_token = seed(std::string(kAppA));
  struct Case {
    std::string name;
    server::Request request;
    int status;
    std::string answer;
  };
  server::Request no_cookie;
  server::Request undecodable_basic;
  // Each malformed Basic header makes basicAPIKey return nullopt, so the request falls to the
  // console path and, without a cookie, gets "missing refresh token".
  undecodable_basic.headers.Add("Authorization", "Basic !!!notbase64");
  server::Request basic_without_colon;
  basic_without_colon.headers.Add("Authorization", "Basic " + Base64Encode("nocolon"));
  server::Request unpadded_basic;
  unpadded_basic.headers.Add("Authorization", "Basic Y2xpZW50OmtleS1h");    // "client:key-a"
  unpadded_basic.headers.Set("Authorization", "Basic Y2xpZW50OmtleS1hYg");  // "client:key-ab"
  std::vector<Case> cases;
  cases.push_back({"no cookie", no_cookie, 401, "missing refresh token"});
  cases.push_back({"empty cookie", consoleRefresh(""), 401, "missing refresh token"});
  cases.push_back(
      {"undecodable Basic is the console", undecodable_basic, 401, "missing refresh token"});
  cases.push_back(
      {"Basic without a colon is the console", basic_without_colon, 401, "missing refresh token"});
  cases.push_back({"unpadded Basic is the console", unpadded_basic, 401, "missing refresh token"});
  cases.push_back({"unknown token", consoleRefresh("nope"), 401, "invalid refresh token"});
  // A token bound to an app is refused when presented as the console cookie.
  cases.push_back({"an app's token", consoleRefresh(app_token), 401, "invalid refresh token"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = serve(refresh_, c.request);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, R"({"error":")" + c.answer + "\"}\n");
    EXPECT_FALSE(w.headers.Has("Content-Type"));
    EXPECT_FALSE(w.headers.Has("Set-Cookie"));  // a rejected cookie is left in place
  }
  // The console path never consults the app-key authenticator.
  EXPECT_EQ(keys_.calls, 0);

  // With the store failing, even the app's token answers 500 rather than 401, and the failure is
  // logged.
  store_.fail_transact = Status::Message("database is down");
  Recorder w = serve(refresh_, consoleRefresh(app_token));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"failed to refresh session\"}\n");
  EXPECT_NE(logs_.All().find(R"("message":"Failed to refresh session")"), std::string::npos);
}

TEST_F(SessionHandlersTest, AppClientRefresh) {
  const std::string token_a = seed(std::string(kAppA));
  // The body's value wins over the query's.
  Recorder w =
      serve(refresh_, appRefresh("key-a", "grant_type=refresh_token&refresh_token=" + token_a,
                                 "refresh_token=ignored&grant_type=password"));
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.headers.Get("Pragma"), "no-cache");
  // App clients get their new refresh token in the body, never as a cookie.
  EXPECT_FALSE(w.headers.Has("Set-Cookie"));
  nlohmann::ordered_json body;
  ASSERT_TRUE(json::Parse(w.body, body)) << w.body;
  // Exactly three fields, in the order the handler builds them.
  ASSERT_EQ(body.size(), 3u);
  auto it = body.begin();
  EXPECT_EQ(it.key(), "access_token");
  EXPECT_EQ((++it).key(), "refresh_token");
  EXPECT_EQ((++it).key(), "token_type");
  EXPECT_EQ(body["token_type"], "Bearer");
  // The access token's audience is the app id, and its realm claim is empty.
  Result<token::Claims> claims = verifier_.Verify(body["access_token"].get<std::string>(), kAppA);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->realm_id, "");
  EXPECT_TRUE(store_.rows.count(hashRefreshToken(body["refresh_token"].get<std::string>())));

  // Scheme in any letter case; the key is what follows the first colon.
  server::Request lower = appRefresh("", "grant_type=refresh_token&refresh_token=" + token_a);
  lower.headers.Set("Authorization", "bAsIc " + Base64Encode("user:key-a"));
  EXPECT_EQ(serve(refresh_, std::move(lower)).status, 200);
  // The query alone carries the form when the body is not urlencoded.
  server::Request query_only =
      appRefresh("key-a", "", "grant_type=refresh_token&refresh_token=" + token_a);
  // Without Content-Type the body is not parsed as a form, so the query alone supplies grant_type
  // and refresh_token.
  query_only.headers.Del("Content-Type");
  EXPECT_EQ(serve(refresh_, std::move(query_only)).status, 200);
}

TEST_F(SessionHandlersTest, AppClientRefreshFailures) {
  const std::string token_a = seed(std::string(kAppA));
  const std::string console = seed(std::nullopt);
  const std::string ok_form = "grant_type=refresh_token&refresh_token=" + token_a;
  struct Case {
    std::string name;
    server::Request request;
    int status;
    std::string code;
  };
  std::vector<Case> cases;
  // Expected codes follow the handler's order: form parse, grant type, key, refresh token, then
  // token ownership.
  cases.push_back(
      {"bad escape in the body", appRefresh("key-a", ok_form + "&x=%zz"), 400, "invalid_request"});
  cases.push_back(
      {"bad escape in the query", appRefresh("key-a", ok_form, "a=%"), 400, "invalid_request"});
  {
    server::Request r = appRefresh("key-a", ok_form);
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded; =bad");
    cases.push_back({"malformed content type", r, 400, "invalid_request"});
  }
  // A wrong key with an unsupported grant still gets unsupported_grant_type, so the grant is
  // judged before the key.
  cases.push_back({"grant type checked before the key",
                   appRefresh("wrong-key", "grant_type=authorization_code"), 400,
                   "unsupported_grant_type"});
  cases.push_back({"no grant type", appRefresh("key-a", "refresh_token=" + token_a), 400,
                   "unsupported_grant_type"});
  {
    // A valid console cookie does not rescue a bad key.
    server::Request r = appRefresh("wrong-key", ok_form);
    r.headers.Add("Cookie", "refresh_token=" + console);
    cases.push_back({"invalid key", r, 401, "invalid_client"});
  }
  // "client:" yields an empty key, which still takes the app branch and fails authentication.
  cases.push_back({"empty key", appRefresh("", ok_form), 401, "invalid_client"});
  // Missing and empty refresh tokens are judged only after the key authenticates.
  cases.push_back({"missing refresh token", appRefresh("key-a", "grant_type=refresh_token"), 400,
                   "invalid_request"});
  cases.push_back({"empty refresh token",
                   appRefresh("key-a", "grant_type=refresh_token&refresh_token="), 400,
                   "invalid_request"});
  // Under key-b the token seeded for kAppA is refused as invalid_grant, not as a bad client.
  cases.push_back({"another app's token", appRefresh("key-b", ok_form), 400, "invalid_grant"});
  cases.push_back({"a console token",
                   appRefresh("key-a", "grant_type=refresh_token&refresh_token=" + console), 400,
                   "invalid_grant"});
  cases.push_back({"unknown token",
                   appRefresh("key-a", "grant_type=refresh_token&refresh_token=nope"), 400,
                   "invalid_grant"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = serve(refresh_, c.request);
    EXPECT_EQ(w.status, c.status);
    // Unlike the console errors, every OAuth error carries Content-Type application/json.
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, R"({"error":")" + c.code + "\"}\n");
    EXPECT_FALSE(w.headers.Has("Set-Cookie"));
  }
  // The rejected tokens were left untouched for their owners.
  EXPECT_EQ(serve(refresh_, appRefresh("key-a", ok_form)).status, 200);
  EXPECT_EQ(serve(refresh_, consoleRefresh(console)).status, 200);

  // The fake fails this key with an error other than ErrInvalidAPIKey, so the answer is
  // server_error and the authentication failure is logged.
  Recorder broken = serve(refresh_, appRefresh("broken", ok_form));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "{\"error\":\"server_error\"}\n");
  EXPECT_NE(logs_.All().find(R"("message":"Failed to authenticate app on refresh")"),
            std::string::npos);

  // The store now fails the refresh itself; the API key must not appear in the logs.
  store_.fail_transact = Status::Message("database is down");
  Recorder down = serve(refresh_, appRefresh("key-a", ok_form));
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, "{\"error\":\"server_error\"}\n");
  EXPECT_NE(logs_.All().find(R"("message":"Failed to refresh app session")"), std::string::npos);
  EXPECT_EQ(logs_.All().find("key-a"), std::string::npos) << "api key logged";
}

TEST(BasicAPIKey, Cases) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  // The key may be empty or contain colons; a missing header, missing padding, a doubled space, a
  // bare scheme or another scheme give nullopt.
  const Case cases[] = {
      {"", std::nullopt},
      {"Basic " + Base64Encode("id:secret"), "secret"},
      {"BASIC " + Base64Encode("id:secret"), "secret"},
      {"basic " + Base64Encode(":secret:with:colons"), "secret:with:colons"},
      {"Basic " + Base64Encode("id:"), ""},
      {"Basic " + Base64Encode("nocolon"), std::nullopt},
      {"Basic Y2xpZW50OmtleS1hYg", std::nullopt},             // padding missing
      {"Basic  " + Base64Encode("id:secret"), std::nullopt},  // two spaces
      {"Basic", std::nullopt},
      {"Bearer " + Base64Encode("id:secret"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    server::Request r;
    // An empty header string stands for no Authorization header at all.
    if (!c.header.empty()) r.headers.Add("Authorization", c.header);
    EXPECT_EQ(basicAPIKey(r), c.want);
  }
}

}  // namespace
}  // namespace velmo::session
