// Sign-in and refresh through the real binary: a console account seeded straight into a private
// schema, the login cookie and its rotation, the body limit, the app-client Basic path, and the
// guards' answers on the first guarded routes.
#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.hpp"
#include "harness.hpp"
#include "identity/password.hpp"
#include "servicekit/db/testing/pgfixture.hpp"

namespace {

using namespace e2e;
using velmo::Context;

constexpr char kRealm[] = "0e000000-0000-4000-8000-000000000001";
constexpr char kOwner[] = "0e000000-0000-4000-8000-000000000002";
constexpr char kApp[] = "0e000000-0000-4000-8000-000000000003";
constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "correct horse battery";
constexpr char kAPIKey[] = "vlm_sk_e2eE2Ee2eE2Ee2eE2Ee2eE2Ee2eE2Ee2eE2Ee2eE2Ee";

using Response = http::response<http::string_body>;

// One request with a body on a fresh connection.
Response Post(int port, std::string_view target, std::string_view headers, std::string_view body) {
  Conn c(port);
  c.SendRaw("POST " + std::string(target) + " HTTP/1.1\r\nHost: e2e\r\n" + std::string(headers) +
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  return c.Read();
}

// The claims of a compact token, unverified.
nlohmann::json Claims(const std::string& token) {
  const size_t a = token.find('.');
  const size_t b = token.find('.', a + 1);
  auto payload = velmo::Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return nullptr;
  return nlohmann::json::parse(*payload, nullptr, false);
}

// The refresh_token value of a Set-Cookie header, after checking every attribute.
std::string CookieValue(const Response& res) {
  static const std::regex kCookie(
      "refresh_token=([A-Za-z0-9_-]{43}); Path=/api/v1/refresh; "
      "Expires=(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT; HttpOnly; Secure; SameSite=Strict");
  int count = 0;
  std::string value;
  for (const auto& field : res) {
    if (field.name() != http::field::set_cookie) continue;
    ++count;
    std::smatch m;
    const std::string v(field.value());
    EXPECT_TRUE(std::regex_match(v, m, kCookie)) << v;
    if (m.size() > 1) value = m[1];
  }
  EXPECT_EQ(count, 1);
  return value;
}

class SessionsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (velmo::db::testing::TestDatabaseURL().empty()) return;
    auto schema = velmo::db::testing::PgSchema::Create("e2e_sessions");
    if (!schema.ok()) return;
    schema_ = schema->release();
    if (!Seed()) return;
    server_ = new Running;
    server_->Start("DATABASE_URL=" + schema_->ConnString() + "\nCONSOLE_AUDIENCE=console\n");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete schema_;
    schema_ = nullptr;
  }
  void SetUp() override {
    if (velmo::db::testing::TestDatabaseURL().empty()) GTEST_SKIP() << "no test database";
    ASSERT_NE(schema_, nullptr);
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(server_->port, 0) << server_->proc->Log();
  }

  // The Console Realm with one account, an app of it with one API key.
  static bool Seed() {
    velmo::identity::BcryptHasher hasher(10);
    auto hash = hasher.Hash(kPassword);
    if (!hash.ok()) return false;
    auto& pool = schema_->pool();
    const Context ctx;
    const auto ok = [](const auto& r) {
      EXPECT_TRUE(r.ok()) << r.status().message();
      return r.ok();
    };
    return ok(pool.Exec(ctx, "INSERT INTO realm (id, name) VALUES ($1, 'Console Realm')",
                        {kRealm})) &&
           ok(pool.Exec(ctx,
                        "INSERT INTO identity (id, realm_id, email, password_hash, created_at)"
                        " VALUES ($1, $2, $3, $4, now())",
                        {kOwner, kRealm, kEmail, *hash})) &&
           ok(pool.Exec(ctx,
                        "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris,"
                        " created_at) VALUES ($1, $2, $3, 'e2e', '{}', now())",
                        {kApp, kRealm, kOwner})) &&
           ok(pool.Exec(ctx, "INSERT INTO api_key (app_id, hash, label) VALUES ($1, $2, 'Admin')",
                        {kApp, velmo::HexEncode(velmo::SHA256(kAPIKey))}));
  }

  // A family bound to the app, started directly in the table; returns its plaintext.
  static std::string AppSession() {
    const std::string plaintext = velmo::Base64URLEncode(velmo::RandomBytes(32));
    const std::string hash = velmo::Base64URLEncode(velmo::SHA256(plaintext));
    EXPECT_TRUE(schema_->pool()
                    .Exec(Context(),
                          "INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash,"
                          " expires_at, family_expires_at) VALUES ($1, $2, $3, $4,"
                          " now() + interval '7 days', now() + interval '30 days')",
                          {velmo::NewUUID(), kOwner, kApp, hash})
                    .ok());
    return plaintext;
  }

  static int port() { return server_->port; }

  static std::string LoginBody(std::string_view password, size_t pad = 0) {
    return std::string(R"({"realm_id":")") + kRealm + R"(","email":")" + kEmail +
           R"(","password":")" + std::string(password) + R"(","pad":")" + std::string(pad, 'x') +
           "\"}";
  }

  static std::string Login() {
    Response res =
        Post(port(), "/api/v1/login", "Content-Type: application/json\r\n", LoginBody(kPassword));
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return CookieValue(res);
  }

  static std::string Basic(std::string_view user_pass) {
    return "Authorization: Basic " + velmo::Base64Encode(user_pass) + "\r\n";
  }

  static velmo::db::testing::PgSchema* schema_;
  static Running* server_;
};

velmo::db::testing::PgSchema* SessionsE2E::schema_ = nullptr;
Running* SessionsE2E::server_ = nullptr;

TEST_F(SessionsE2E, LoginThenRefreshRotatesTheCookie) {
  Response login = Post(port(), "/api/v1/login",
                        "Content-Type: application/json\r\n"
                        "User-Agent: e2e-browser\r\n",
                        LoginBody(kPassword));
  ASSERT_EQ(login.result_int(), 200) << login.body();
  EXPECT_EQ(login[http::field::content_type], "application/json");
  const std::string cookie = CookieValue(login);
  const auto body = nlohmann::json::parse(login.body(), nullptr, false);
  ASSERT_TRUE(body.contains("token")) << login.body();
  EXPECT_EQ(login.body().back(), '\n');
  const auto claims = Claims(body["token"].get<std::string>());
  EXPECT_EQ(claims["aud"], "console");
  EXPECT_EQ(claims["sub"], kOwner);
  EXPECT_EQ(claims["realm"], "");

  Response refreshed =
      Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + cookie + "\r\n", "");
  ASSERT_EQ(refreshed.result_int(), 200) << refreshed.body();
  EXPECT_EQ(refreshed[http::field::content_type], "application/json");
  const std::string next = CookieValue(refreshed);
  EXPECT_NE(next, cookie);
  const auto again = nlohmann::json::parse(refreshed.body(), nullptr, false);
  const auto next_claims = Claims(again["token"].get<std::string>());
  EXPECT_EQ(next_claims["family_id"], claims["family_id"]);
  EXPECT_EQ(next_claims["aud"], "console");

  // The successor works in turn.
  Response third = Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + next + "\r\n", "");
  EXPECT_EQ(third.result_int(), 200) << third.body();
  CookieValue(third);

  // The row records the browser's User-Agent and the peer address.
  std::optional<std::string> ua, ip;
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
  const std::string app_token = AppSession();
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
  EXPECT_EQ(app.count(http::field::set_cookie), 0u);
  const auto body = nlohmann::ordered_json::parse(app.body(), nullptr, false);
  ASSERT_EQ(body.size(), 3u) << app.body();
  EXPECT_EQ(body.begin().key(), "access_token");
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(Claims(body["access_token"].get<std::string>())["aud"], kApp);
  EXPECT_EQ(body["refresh_token"].get<std::string>().size(), 43u);

  Response console =
      Post(port(), "/api/v1/refresh", "Cookie: refresh_token=" + console_cookie + "\r\n", "");
  EXPECT_EQ(console.result_int(), 200) << console.body();
}

}  // namespace
