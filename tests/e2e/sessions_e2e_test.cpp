// Sign-in, refresh and sessions through the real binary: a console account seeded straight into a
// private schema, the login cookie and its rotation, the body limit, the app-client Basic path,
// the guards' answers on the console profile and session routes, and listing and ending sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <vector>

#include "base/encoding.hpp"
#include "db_harness.hpp"

namespace {

using namespace e2e;
using velmo::Context;

// The realm, the seeded console owner and the first app use fixed ids, so Seed, LoginBody and the
// claim and profile checks all compare against the same strings.
constexpr char kRealm[] = "0e000000-0000-4000-8000-000000000001";
constexpr char kOwner[] = "0e000000-0000-4000-8000-000000000002";
constexpr char kApp[] = "0e000000-0000-4000-8000-000000000003";
constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "correct horse battery";
// This is the plaintext key of kApp. Seed stores only the hex SHA-256 of it. Requests send the
// plaintext, in a Basic header as "client:" plus the key or in an X-API-Key header.
constexpr char kAPIKey[] = "vlq_hw_a5wY0Lf6lM2Im8jI8Be7wE9Pj4wR8Vs3uR8Er8nX0Et";
// A second app of the same realm, so one user has sessions of two apps.
constexpr char kApp2[] = "0e000000-0000-4000-8000-000000000004";
// Only AppSignIn(kApp2, kAPIKey2) in the last test uses this key. It gives the same owner a
// session of a second app.
constexpr char kAPIKey2[] = "vlq_dy_m6pScyJ2nErnO0sAssL9kFtlL5gLtcR6oGxnJ4oFlgS7i";

// One request with a body on a fresh connection.
Response Post(int port, std::string_view target, std::string_view headers, std::string_view body) {
  return Send(port, "POST", target, headers, body);
}

// The header line ends in CRLF so it can be joined directly with other header lines, as in key +
// Bearer(token).
std::string Bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

// The refresh_token value of a Set-Cookie header, after checking every attribute.
std::string CookieValue(const Response& res) {
  // Static, so it is compiled once. It requires a token of exactly 43 base64url characters, which
  // is the unpadded length of 32 bytes, as AppSession makes them. It also requires the refresh
  // path, a GMT Expires date and HttpOnly, Secure and SameSite=Strict in this order.
  static const std::regex kCookie(
      "refresh_token=([A-Za-z0-9_-]{43}); Path=/api/v1/refresh; "
      "Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT; HttpOnly; Secure; SameSite=Strict");
  // Exactly one Set-Cookie header is expected. With two, each is still checked, and the value of
  // the last match would be returned.
  int count = 0;
  std::string value;
  for (const auto& field : res) {
    if (field.name() != http::field::set_cookie) continue;
    ++count;
    std::smatch m;
    const std::string v(field.value());
    EXPECT_TRUE(std::regex_match(v, m, kCookie)) << v;
    // On a failed match m is empty, so value is not set. The caller then gets an empty string, and
    // the failure is already recorded.
    if (m.size() > 1) value = m[1];
  }
  EXPECT_EQ(count, 1);
  return value;
}

// The fixture passes itself as the base's template argument. It supplies the schema name and the
// Seed routine beside the helpers below.
class SessionsE2E : public SchemaServerTest<SessionsE2E> {
 public:
  static constexpr const char* kSchema = "e2e_sessions";

  // The Console Realm with one account, an app of it with one API key.
  static bool Seed() {
    // The seeding stops at the first failure. The early return and the && chain below
    // short-circuit, so no later insert runs after one fails.
    if (!SeedConsoleAccount(kRealm, kOwner, kEmail, kPassword)) return false;
    auto& pool = schema_->pool();
    const Context ctx;
    // The lambda records a non-fatal failure with the database's message. It then hands back the
    // result as a bool, so each insert can sit in the && chain.
    const auto ok = [](const auto& r) {
      EXPECT_TRUE(r.ok()) << r.status().message();
      return r.ok();
    };
    // Both apps belong to the seeded realm and owner and start with an empty redirect_uris array.
    // Each gets one key, stored as the hex of its SHA-256.
    return ok(pool.Exec(ctx,
                        "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris,"
                        " created_at) VALUES ($1, $2, $3, 'e2e', '{}', now())",
                        {kApp, kRealm, kOwner})) &&
           ok(pool.Exec(ctx, "INSERT INTO api_key (app_id, hash, label) VALUES ($1, $2, 'Admin')",
                        {kApp, velmo::HexEncode(velmo::SHA256(kAPIKey))})) &&
           ok(pool.Exec(ctx,
                        "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris,"
                        " created_at) VALUES ($1, $2, $3, 'e2e-two', '{}', now())",
                        {kApp2, kRealm, kOwner})) &&
           ok(pool.Exec(ctx, "INSERT INTO api_key (app_id, hash, label) VALUES ($1, $2, 'Admin')",
                        {kApp2, velmo::HexEncode(velmo::SHA256(kAPIKey2))}));
  }

  // A family bound to the app, started directly in the table; returns its plaintext.
  static std::string AppSession(const char* app = kApp) {
    // The plaintext is 32 random bytes in base64url, which is 43 characters. The row stores the
    // base64url SHA-256 of it, the same form the User-Agent lookup in
    // LoginThenRefreshRotatesTheCookie queries by.
    const std::string plaintext = velmo::Base64URLEncode(velmo::RandomBytes(32));
    const std::string hash = velmo::Base64URLEncode(velmo::SHA256(plaintext));
    // Each call uses a new random family id, so repeated calls make separate sessions. The token
    // expires in 7 days and its family in 30.
    EXPECT_TRUE(schema_->pool()
                    .Exec(Context(),
                          "INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash,"
                          " expires_at, family_expires_at) VALUES ($1, $2, $3, $4,"
                          " now() + interval '7 days', now() + interval '30 days')",
                          {velmo::NewUUID(), kOwner, app, hash})
                    .ok());
    return plaintext;
  }

  // The pad field is filled with pad 'x' characters so a caller can set the body size byte for
  // byte. The password is inserted without escaping. With pad 0 the body is 123 bytes: 13+36 for
  // realm_id, 11+17 for email, 14+21 for password, 9 for pad and 2 closing characters.
  static std::string LoginBody(std::string_view password, size_t pad = 0) {
    return std::string(R"({"realm_id":")") + kRealm + R"(","email":")" + kEmail +
           R"(","password":")" + std::string(password) + R"(","pad":")" + std::string(pad, 'x') +
           "\"}";
  }

  // Only the refresh cookie is kept. It comes back empty if the answer carried no valid cookie.
  static std::string Login() {
    Response res =
        Post(port(), "/api/v1/login", "Content-Type: application/json\r\n", LoginBody(kPassword));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return CookieValue(res);
  }

  // A console sign-in: the access token and the refresh cookie.
  struct SignIn {
    // For a console sign-in, cookie holds the Set-Cookie value. For an app sign-in, it holds the
    // refresh_token from the JSON body.
    std::string token;
    std::string cookie;
    // This is the family_id claim of the access token. The session tests use it to find and end
    // this session.
    std::string family;
  };
  static SignIn ConsoleSignIn() {
    Response res =
        Post(port(), "/api/v1/login", "Content-Type: application/json\r\n", LoginBody(kPassword));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    SignIn s;
    s.cookie = CookieValue(res);
    // With exceptions off, a body that is not JSON parses to a discarded value that contains
    // nothing. token and family then stay empty, which the tests catch with
    // ASSERT_FALSE(token.empty()).
    const auto body = nlohmann::json::parse(res.body(), nullptr, false);
    if (!body.contains("token")) return s;
    s.token = body["token"].get<std::string>();
    // A token without a family_id claim yields an empty string here rather than an exception.
    s.family = Claims(s.token).value("family_id", "");
    return s;
  }

  // An app session rotated once through the app-client refresh: the user's access token for
  // the app and the successor refresh token.
  static SignIn AppSignIn(const char* app = kApp, const char* key = kAPIKey) {
    // Each call seeds a fresh family in the table and rotates it once on the app path. The caller
    // therefore holds a live access token for the app and its successor refresh token. The seeded
    // plaintext is not returned.
    Response res = Post(
        port(), "/api/v1/refresh",
        Basic(std::string("client:") + key) + "Content-Type: application/x-www-form-urlencoded\r\n",
        "grant_type=refresh_token&refresh_token=" + AppSession(app));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    const auto body = nlohmann::json::parse(res.body(), nullptr, false);
    SignIn s;
    if (!body.contains("access_token")) return s;
    s.token = body["access_token"].get<std::string>();
    s.cookie = body["refresh_token"].get<std::string>();
    s.family = Claims(s.token).value("family_id", "");
    return s;
  }

  // The family ids of a session list, and the ones marked current.
  struct Listed {
    std::vector<std::string> families;
    std::vector<std::string> current;
  };
  // The entries keep the server's order, so families[0] is the first one listed. Non-200 answers
  // and content types other than application/json are recorded as failures, but parsing is still
  // tried.
  static Listed List(std::string_view target, std::string_view headers) {
    Response res = Send(port(), "GET", target, headers);
    EXPECT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(res[http::field::content_type], "application/json");
    Listed out;
    const auto body = nlohmann::json::parse(res.body(), nullptr, false);
    if (!body.is_array()) {
      ADD_FAILURE() << res.body();
      return out;
    }
    for (const auto& s : body) {
      out.families.push_back(s["family_id"].get<std::string>());
      // Every entry marked current is collected. Comparing the result with a one-element vector
      // therefore checks that exactly that family is marked.
      if (s["current"].get<bool>()) out.current.push_back(out.families.back());
    }
    return out;
  }

  // This uses standard Base64, not the URL form, over "user:pass". The tests pass "client:"
  // followed by the API key.
  static std::string Basic(std::string_view user_pass) {
    return "Authorization: Basic " + velmo::Base64Encode(user_pass) + "\r\n";
  }
};

TEST_F(SessionsE2E, LoginThenRefreshRotatesTheCookie) {
  Response login = Post(port(), "/api/v1/login",
                        "Content-Type: application/json\r\n"
                        "User-Agent: e2e-browser\r\n",
                        LoginBody(kPassword));
  // A fatal assert is used because the rest of the test needs the cookie and the token from this
  // answer.
  ASSERT_EQ(login.result_int(), 200) << login.body();
  EXPECT_EQ(login[http::field::content_type], "application/json");
  // Answers carrying tokens are kept by no cache.
  EXPECT_EQ(login[http::field::cache_control], "no-store");
  EXPECT_EQ(login[http::field::pragma], "no-cache");
  const std::string cookie = CookieValue(login);
  const auto body = nlohmann::json::parse(login.body(), nullptr, false);
  ASSERT_TRUE(body.contains("token")) << login.body();
  // JSON answers end in a newline, as do the error bodies checked elsewhere.
  EXPECT_EQ(login.body().back(), '\n');
  const auto claims = Claims(body["token"].get<std::string>());
  EXPECT_EQ(claims["aud"], "console");
  EXPECT_EQ(claims["sub"], kOwner);
  // A console token carries "console" as its audience and an empty realm claim, even though the
  // account was seeded into kRealm.
  EXPECT_EQ(claims["realm"], "");

  Response refreshed =
      Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + cookie + "\r\n", "");
  ASSERT_EQ(refreshed.result_int(), 200) << refreshed.body();
  EXPECT_EQ(refreshed[http::field::content_type], "application/json");
  EXPECT_EQ(refreshed[http::field::cache_control], "no-store");
  EXPECT_EQ(refreshed[http::field::pragma], "no-cache");
  const std::string next = CookieValue(refreshed);
  // Rotation issues a new cookie value but keeps the family_id claim, so the refreshed token
  // continues the same session.
  EXPECT_NE(next, cookie);
  const auto again = nlohmann::json::parse(refreshed.body(), nullptr, false);
  const auto next_claims = Claims(again["token"].get<std::string>());
  EXPECT_EQ(next_claims["family_id"], claims["family_id"]);
  EXPECT_EQ(next_claims["aud"], "console");

  // The successor works in turn.
  Response third = Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + next + "\r\n", "");
  EXPECT_EQ(third.result_int(), 200) << third.body();
  // The call is kept only for its cookie checks, and its result is discarded.
  CookieValue(third);

  // The row records the browser's User-Agent and the peer address.
  std::optional<std::string> ua, ip;
  // The row is found by the base64url SHA-256 of the successor cookie. The database therefore
  // holds no plaintext token. The peer address is loopback because the test connects locally.
  ASSERT_TRUE(schema_->pool()
                  .QueryRow(Context(),
                            "SELECT user_agent, ip FROM refresh_tokens WHERE token_hash = $1",
                            {velmo::Base64URLEncode(velmo::SHA256(next))})
                  .Scan(ua, ip)
                  .ok());
  EXPECT_EQ(ua, "e2e-browser");
  EXPECT_EQ(ip, "127.0.0.1");
}

TEST_F(SessionsE2E, LoginAnswers) {
  // A body of exactly 1024 bytes is decoded; one more byte is refused before any check.
  const std::string base = LoginBody(kPassword);
  // With a 123-byte base, a pad of 901 gives exactly 1024 bytes. The refused case pads 902 for
  // 1025.
  const std::string at_limit = LoginBody(kPassword, 1024 - base.size());
  ASSERT_EQ(at_limit.size(), 1024u);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;  // the error body, or empty for a success
  };
  const Case cases[] = {
      {"1024 bytes", at_limit, 200, ""},
      {"1025 bytes", LoginBody(kPassword, 1025 - base.size()), 400,
       "{\"error\":\"invalid request body\"}\n"},
      {"malformed", "{\"email\":", 400, "{\"error\":\"invalid request body\"}\n"},
      {"wrong password", LoginBody("wrong"), 401, "{\"error\":\"invalid credentials\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = Post(port(), "/api/v1/login", "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    // A success is checked only through the cookie format. Every failure below must carry no
    // cookie.
    if (c.answer.empty()) {
      CookieValue(res);
      continue;
    }
    EXPECT_EQ(res.body(), c.answer);
    // Error answers set no content type of their own; the server labels them.
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res.count(http::field::set_cookie), 0u);
  }
}

TEST_F(SessionsE2E, RefreshAnswers) {
  // The console cookie is made first, so the refusal cases below can show that a valid cookie does
  // not rescue a bad app key.
  const std::string console_cookie = Login();
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    int status;
    std::string answer;
    std::string content_type;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string json = "application/json";
  // This table-seeded app token is refused on the console path below. Afterward it is accepted on
  // the app path, so the refusal did not spend it.
  const std::string app_token = AppSession();
  // Console-path errors are plain messages labelled text/plain. App-path errors are OAuth codes in
  // application/json. An undecodable Basic header counts as no header, so the console answer
  // applies. An unsupported grant_type is reported before the key is checked. A valid grant with a
  // wrong key gives invalid_client.
  const Case cases[] = {
      {"no cookie", "", "", 401, "{\"error\":\"missing refresh token\"}\n", plain},
      {"unknown cookie", "Cookie: refresh_token=unknown\r\n", "", 401,
       "{\"error\":\"invalid refresh token\"}\n", plain},
      {"undecodable Basic falls to the console path", "Authorization: Basic %%%\r\n", "", 401,
       "{\"error\":\"missing refresh token\"}\n", plain},
      {"invalid key, even with a valid cookie",
       Basic("client:vlm_sk_wrong") + "Cookie: refresh_token=" + console_cookie + "\r\n" + form,
       "grant_type=refresh_token&refresh_token=x", 401, "{\"error\":\"invalid_client\"}\n", json},
      {"grant type before the key", Basic("client:vlm_sk_wrong") + form,
       "grant_type=authorization_code", 400, "{\"error\":\"unsupported_grant_type\"}\n", json},
      {"missing refresh token", Basic(std::string("client:") + kAPIKey) + form,
       "grant_type=refresh_token", 400, "{\"error\":\"invalid_request\"}\n", json},
      {"a console token on the app path", Basic(std::string("client:") + kAPIKey) + form,
       "grant_type=refresh_token&refresh_token=" + console_cookie, 400,
       "{\"error\":\"invalid_grant\"}\n", json},
      {"an app token on the console path", "Cookie: refresh_token=" + app_token + "\r\n", "", 401,
       "{\"error\":\"invalid refresh token\"}\n", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = Post(port(), "/api/v1/refresh", c.headers, c.body);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.answer);
    EXPECT_EQ(res[http::field::content_type], c.content_type);
    // No refused request sets a cookie, on either path.
    EXPECT_EQ(res.count(http::field::set_cookie), 0u);
  }

  // The tokens refused above still work for their owners.
  // The scheme is matched in any letter case.
  Response app = Post(port(), "/api/v1/refresh",
                      "Authorization: bAsIc " +
                          velmo::Base64Encode(std::string("client:") + kAPIKey) + "\r\n" + form,
                      "grant_type=refresh_token&refresh_token=" + app_token);
  ASSERT_EQ(app.result_int(), 200) << app.body();
  EXPECT_EQ(app[http::field::content_type], "application/json");
  EXPECT_EQ(app[http::field::cache_control], "no-store");
  EXPECT_EQ(app[http::field::pragma], "no-cache");
  EXPECT_EQ(app.count(http::field::set_cookie), 0u);
  // ordered_json keeps the server's key order, so begin() checks that access_token comes first.
  // The size check allows exactly three members.
  const auto body = nlohmann::ordered_json::parse(app.body(), nullptr, false);
  ASSERT_EQ(body.size(), 3u) << app.body();
  EXPECT_EQ(body.begin().key(), "access_token");
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(Claims(body["access_token"].get<std::string>())["aud"], kApp);
  // The app successor comes in the body, not in a cookie, and has the same 43-character form as
  // the cookie token.
  EXPECT_EQ(body["refresh_token"].get<std::string>().size(), 43u);

  Response console =
      Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + console_cookie + "\r\n", "");
  EXPECT_EQ(console.result_int(), 200) << console.body();
}

TEST_F(SessionsE2E, ConsoleGuardOnTheProfileRoute) {
  const SignIn console = ConsoleSignIn();
  // An app user token is needed to show that the console guard refuses it, even when the app's key
  // is sent with it.
  const SignIn app = AppSignIn();
  ASSERT_FALSE(console.token.empty());
  ASSERT_FALSE(app.token.empty());
  struct Case {
    std::string name;
    std::string headers;
    std::string answer;
  };
  const Case cases[] = {
      {"no header", "", "{\"error\":\"missing Authorization header\"}\n"},
      {"lower-case scheme", "Authorization: bearer " + console.token + "\r\n",
       "{\"error\":\"invalid Authorization header\"}\n"},
      {"the scheme alone", "Authorization: Bearer\r\n",
       "{\"error\":\"invalid Authorization header\"}\n"},
      {"the scheme and a blank, which the server trims", "Authorization: Bearer \r\n",
       "{\"error\":\"invalid Authorization header\"}\n"},
      {"not a token", Bearer("garbage"), "{\"error\":\"invalid or expired token\"}\n"},
      {"an app's token", Bearer(app.token), "{\"error\":\"invalid or expired token\"}\n"},
      {"an app's token with its key", Bearer(app.token) + "X-API-Key: " + kAPIKey + "\r\n",
       "{\"error\":\"invalid or expired token\"}\n"},
  };
  // Every case answers 401 with the plain message, the text/plain label and nosniff. Only the
  // wording separates a missing header, a malformed header and a bad token.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response res = Send(port(), "GET", "/api/v1/me", c.headers);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), c.answer);
    EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  }

  Response me = Send(port(), "GET", "/api/v1/me", Bearer(console.token));
  EXPECT_EQ(me.result_int(), 200);
  EXPECT_EQ(me[http::field::content_type], "application/json");
  // The whole profile body is compared, so the key order and the trailing newline are part of the
  // check.
  EXPECT_EQ(me.body(), std::string("{\"id\":\"") + kOwner + "\",\"realm_id\":\"" + kRealm +
                           "\",\"email\":\"" + kEmail + "\",\"email_verified\":false}\n");

  // Refused requests still pass the request logger and the metrics: each is counted under the
  // route's label with the status the guard wrote.
  Response metrics = Send(port(), "GET", "/metrics");
  std::string refused;
  std::istringstream in(metrics.body());
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("http_requests_total{") &&
        line.find("path=\"/api/v1/me\"") != std::string::npos &&
        line.find("status=\"401\"") != std::string::npos) {
      refused = line.substr(line.rfind(' ') + 1);
    }
  }
  // There are seven cases, so exactly seven refused requests must be counted under the /api/v1/me
  // label with status 401.
  EXPECT_EQ(refused, std::to_string(std::size(cases))) << metrics.body();
  // Each guard message must reach the server log at least once. The wait returns how many times it
  // appeared.
  EXPECT_GE(server_->proc->WaitForCount("Missing Authorization header", 1), 1);
  EXPECT_GE(server_->proc->WaitForCount("Invalid Authorization header format", 1), 1);
  EXPECT_GE(server_->proc->WaitForCount("Invalid or expired token", 1), 1);
}

TEST_F(SessionsE2E, SessionsGuardOnTheListRoute) {
  const SignIn console = ConsoleSignIn();
  const SignIn app = AppSignIn();
  ASSERT_FALSE(console.token.empty());
  ASSERT_FALSE(app.token.empty());
  // The key header ends in CRLF so it can be prefixed to a Bearer line, as in the mixed cases
  // below.
  const std::string key = std::string("X-API-Key: ") + kAPIKey + "\r\n";
  struct Case {
    std::string name;
    std::string headers;
    std::string answer;   // empty: admitted
    std::string current;  // the family the admitted list marks current
  };
  // Without Authorization, the answer depends on the key: no key gives "no session", a key gives
  // "unauthorized". A key with a console token, or a wrong key with an app token, is refused.
  // These errors are labelled application/json, unlike the text/plain answers of /me.
  const Case cases[] = {
      {"neither header", "", "{\"error\":\"no session\"}\n", ""},
      {"API key without Authorization", key, "{\"error\":\"unauthorized\"}\n", ""},
      {"console token", Bearer(console.token), "", console.family},
      {"API key and that app's user token", key + Bearer(app.token), "", app.family},
      {"API key and a console token", key + Bearer(console.token), "{\"error\":\"unauthorized\"}\n",
       ""},
      {"wrong API key", "X-API-Key: vlm_sk_wrong\r\n" + Bearer(app.token),
       "{\"error\":\"unauthorized\"}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer.empty()) {
      const Listed listed = List("/api/v1/sessions", c.headers);
      // An admitted list marks exactly the family behind the token that was sent.
      EXPECT_EQ(listed.current, std::vector<std::string>{c.current});
      continue;
    }
    Response res = Send(port(), "GET", "/api/v1/sessions", c.headers);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), c.answer);
    EXPECT_EQ(res[http::field::content_type], "application/json");
  }
}

TEST_F(SessionsE2E, ListThenEndOtherSessionsThenTheCurrentOne) {
  // The sign-ins run in this order so that current is the newest session. It must then be listed
  // first.
  const SignIn first = ConsoleSignIn();
  const SignIn app = AppSignIn();
  const SignIn current = ConsoleSignIn();
  ASSERT_FALSE(current.token.empty());
  const std::string auth = Bearer(current.token);
  const auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };

  // Every session of the identity, newest first, the one in use marked; the filter keeps the
  // app's only.
  Listed all = List("/api/v1/sessions", auth);
  // The check asks only for at least three, since the list covers every session of the identity.
  ASSERT_GE(all.families.size(), 3u);
  EXPECT_EQ(all.families[0], current.family);
  EXPECT_EQ(all.current, std::vector<std::string>{current.family});
  EXPECT_TRUE(has(all.families, first.family));
  EXPECT_TRUE(has(all.families, app.family));
  // The app_id filter keeps kApp's session and drops both console sessions.
  Listed apps = List(std::string("/api/v1/sessions?app_id=") + kApp, auth);
  EXPECT_TRUE(has(apps.families, app.family));
  EXPECT_FALSE(has(apps.families, first.family));
  EXPECT_FALSE(has(apps.families, current.family));

  // An id that is not a UUID answers the same 404 as a session that does not exist.
  Response bad = Send(port(), "DELETE", "/api/v1/sessions/not-a-uuid", auth);
  EXPECT_EQ(bad.result_int(), 404);
  EXPECT_EQ(bad.body(), "{\"error\":\"session not found\"}\n");
  EXPECT_EQ(bad[http::field::content_type], "text/plain; charset=utf-8");

  // Everywhere else: the other console session and the app's session end with it.
  Response others = Send(port(), "DELETE", "/api/v1/sessions", auth);
  EXPECT_EQ(others.result_int(), 204);
  EXPECT_EQ(others.body(), "");
  EXPECT_EQ(others.count(http::field::set_cookie), 0u);
  all = List("/api/v1/sessions", auth);
  EXPECT_EQ(all.families, std::vector<std::string>{current.family});
  // The first console cookie is refused on the console path. The app successor is refused on the
  // app path with invalid_grant, so both ended sessions are dead for refresh.
  Response stale =
      Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + first.cookie + "\r\n", "");
  EXPECT_EQ(stale.result_int(), 401);
  Response app_refresh = Post(port(), "/api/v1/refresh",
                              Basic(std::string("client:") + kAPIKey) +
                                  "Content-Type: application/x-www-form-urlencoded\r\n",
                              "grant_type=refresh_token&refresh_token=" + app.cookie);
  EXPECT_EQ(app_refresh.result_int(), 400);
  EXPECT_EQ(app_refresh.body(), "{\"error\":\"invalid_grant\"}\n");

  // The current one: the console's log-out clears the cookie; the access token in hand still
  // passes the guard until it expires, but no session is left.
  Response out = Send(port(), "DELETE", "/api/v1/sessions/" + current.family, auth);
  EXPECT_EQ(out.result_int(), 204);
  EXPECT_EQ(out[http::field::set_cookie],
            "refresh_token=; Path=/api/v1/refresh; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  EXPECT_TRUE(List("/api/v1/sessions", auth).families.empty());
  // The family is already gone, so a second delete answers 404, not 204.
  Response again = Send(port(), "DELETE", "/api/v1/sessions/" + current.family, auth);
  EXPECT_EQ(again.result_int(), 404);
  Response gone =
      Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + current.cookie + "\r\n", "");
  EXPECT_EQ(gone.result_int(), 401);
}

// An app that ends its user's current session gets 204 but no clearing cookie, unlike a console
// log-out.
TEST_F(SessionsE2E, AnAppEndingItsUsersCurrentSessionGetsNoCookie) {
  const SignIn app = AppSignIn();
  ASSERT_FALSE(app.token.empty());
  Response res = Send(port(), "DELETE", "/api/v1/sessions/" + app.family,
                      std::string("X-API-Key: ") + kAPIKey + "\r\n" + Bearer(app.token));
  EXPECT_EQ(res.result_int(), 204);
  EXPECT_EQ(res.count(http::field::set_cookie), 0u);
}

// An app acting for its user reaches that user's sessions of the app and nothing else: not the
// console's, not another app's.
TEST_F(SessionsE2E, AnAppReachesOnlyItsOwnSessionsOfItsUser) {
  // app_elsewhere is a second session of kApp for the same user. It is the only one the app's
  // "everywhere else" delete may end.
  const SignIn console = ConsoleSignIn();
  const SignIn other = AppSignIn(kApp2, kAPIKey2);
  const SignIn app = AppSignIn();
  const SignIn app_elsewhere = AppSignIn();
  ASSERT_FALSE(app.token.empty());
  ASSERT_FALSE(other.token.empty());
  const std::string auth = std::string("X-API-Key: ") + kAPIKey + "\r\n" + Bearer(app.token);
  const auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };

  const Listed listed = List("/api/v1/sessions", auth);
  EXPECT_TRUE(has(listed.families, app.family));
  EXPECT_TRUE(has(listed.families, app_elsewhere.family));
  EXPECT_FALSE(has(listed.families, console.family));
  EXPECT_FALSE(has(listed.families, other.family));
  // Asking for another app's sessions returns an empty list, not an error.
  EXPECT_TRUE(List(std::string("/api/v1/sessions?app_id=") + kApp2, auth).families.empty());

  // The console and other-app families answer 404 as if they did not exist, so the app cannot tell
  // them from unknown ids.
  for (const std::string& family : {console.family, other.family}) {
    Response res = Send(port(), "DELETE", "/api/v1/sessions/" + family, auth);
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "{\"error\":\"session not found\"}\n");
  }
  // Everywhere else, as the app sees it: its own other session only.
  ASSERT_EQ(Send(port(), "DELETE", "/api/v1/sessions", auth).result_int(), 204);
  // Listing through the console token shows every session of the identity. This confirms that only
  // app_elsewhere ended.
  const Listed after = List("/api/v1/sessions", Bearer(console.token));
  EXPECT_TRUE(has(after.families, console.family));
  EXPECT_TRUE(has(after.families, other.family));
  EXPECT_TRUE(has(after.families, app.family));
  EXPECT_FALSE(has(after.families, app_elsewhere.family));
  // The console session survived the app's delete, so its cookie still renews.
  Response renewed =
      Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + console.cookie + "\r\n", "");
  EXPECT_EQ(renewed.result_int(), 200) << renewed.body();
}

}  // namespace
