// An app user's account through the emailed links, with no mail server: the server writes each
// message to its log, which is where these tests (like a developer) find the links. And who keeps
// a way in: an app's end user is never a console account, disabling a user ends their sessions,
// a new password or address leaves no stale link or flag behind, and the current-password checks
// share the sign-in lockout.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "db_harness.hpp"
#include "servicekit/server/url.hpp"

namespace {

using namespace e2e;
using velmo::Context;

constexpr char kConsoleRealm[] = "0a000000-0000-4000-8000-000000000001";
constexpr char kOwner[] = "0a000000-0000-4000-8000-000000000002";
constexpr char kOwnerEmail[] = "owner@example.com";
constexpr char kOwnerPassword[] = "owner pass phrase";
constexpr char kRedirect[] = "https://notes.example/cb";
constexpr char kEncodedRedirect[] = "https%3A%2F%2Fnotes.example%2Fcb";

const std::string kJSON = "Content-Type: application/json\r\n";
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
const std::string kHTML = "Accept: text/html\r\n";
const std::string kInvalidCredentials = "{\"error\":\"invalid credentials\"}\n";

std::string Bearer(std::string_view token) {
  return "Authorization: Bearer " + std::string(token) + "\r\n";
}

class AccountsE2E : public SchemaServerTest<AccountsE2E> {
 public:
  static constexpr const char* kSchema = "e2e_accounts";
  static bool Seed() {
    return SeedConsoleAccount(kConsoleRealm, kOwner, kOwnerEmail, kOwnerPassword);
  }

  // Another account of the Console Realm; returns its id.
  static std::string NewConsoleAccount(const std::string& email, const std::string& password) {
    const std::string id = velmo::NewUUID();
    EXPECT_TRUE(SeedIdentity(kConsoleRealm, id, email, password));
    return id;
  }

  static std::string ConsoleToken(const std::string& realm, const std::string& email,
                                  const std::string& password) {
    Response res =
        Send(port(), "POST", "/api/v1/login", kJSON,
             nlohmann::json{{"realm_id", realm}, {"email", email}, {"password", password}}.dump());
    if (res.result_int() != 200) return "";
    return Body(res).value("token", "");
  }

  struct app {
    std::string id, realm, key;
  };
  static app NewApp() {
    const std::string auth = ConsoleBearer(kConsoleRealm, kOwnerEmail, kOwnerPassword);
    // An owner's app names are distinct.
    static int made = 0;
    Response created = Send(port(), "POST", "/api/v1/apps", auth + kJSON,
                            nlohmann::json{{"name", "Notes " + std::to_string(++made)}}.dump());
    EXPECT_EQ(created.result_int(), 201) << created.body();
    app a{Body(created).value("id", ""), Body(created).value("realm_id", ""),
          Body(created).value("api_key", "")};
    // The webhook URL has no listener: the outbox rows are what the tests read.
    Response patched = Send(port(), "PATCH", "/api/v1/apps/" + a.id, auth + kJSON,
                            std::string(R"({"redirect_uris":[")") + kRedirect +
                                R"("],"webhook_url":"http://127.0.0.1:9/hook"})");
    EXPECT_EQ(patched.result_int(), 200) << patched.body();
    return a;
  }

  static void Forgot(const app& a, const std::string& email) {
    Response res = Send(port(), "POST", "/api/v1/forgot-password", kJSON,
                        nlohmann::json{{"app", a.id}, {"email", email}}.dump());
    EXPECT_EQ(res.result_int(), 200) << res.body();
  }

  static int ResetWith(const std::string& token, const std::string& password) {
    return Send(port(), "POST", "/api/v1/reset-password", kJSON,
                nlohmann::json{{"token", token}, {"password", password}}.dump())
        .result_int();
  }

  static void Register(const app& a, const std::string& email, const std::string& password) {
    Response res = Send(
        port(), "POST", "/api/v1/register", kJSON,
        nlohmann::json{{"realm_id", a.realm}, {"email", email}, {"password", password}}.dump());
    EXPECT_EQ(res.result_int(), 202) << res.body();
  }

  // Signs in on the hosted page and exchanges the code: the user's id, access and refresh
  // tokens, all empty when the sign-in was refused.
  struct tokens {
    std::string access, refresh, user;
  };
  static tokens SignInTokens(const app& a, const std::string& email, const std::string& password) {
    Response page = Send(port(), "POST", "/authorize", kForm,
                         "app=" + a.id + "&redirect_uri=" + kEncodedRedirect +
                             "&state=st&email=" + velmo::server::QueryEscape(email) +
                             "&password=" + velmo::server::QueryEscape(password));
    if (page.result_int() != 302) return {};
    const std::string location(page[http::field::location]);
    const size_t at = location.find("code=") + 5;
    const std::string code = location.substr(at, location.find('&', at) - at);
    Response exchanged =
        Send(port(), "POST", "/api/v1/token",
             "Authorization: Basic " + velmo::Base64Encode("c:" + a.key) + "\r\n" + kForm,
             "grant_type=authorization_code&code=" + code + "&redirect_uri=" + kEncodedRedirect);
    EXPECT_EQ(exchanged.result_int(), 200) << exchanged.body();
    tokens t{Body(exchanged).value("access_token", ""), Body(exchanged).value("refresh_token", ""),
             ""};
    t.user = Claims(t.access).value("sub", "");
    return t;
  }
  // The app session's refresh token, or empty when the sign-in was refused.
  static std::string SignIn(const app& a, const std::string& email, const std::string& password) {
    return SignInTokens(a, email, password).refresh;
  }

  static int Refresh(const app& a, const std::string& refresh_token) {
    return static_cast<int>(
        Send(port(), "POST", "/api/v1/refresh",
             "Authorization: Basic " + velmo::Base64Encode("c:" + a.key) + "\r\n" + kForm,
             "grant_type=refresh_token&refresh_token=" + refresh_token)
            .result_int());
  }

  static bool Verified(const std::string& realm, const std::string& email) {
    bool verified = false;
    EXPECT_TRUE(
        schema_->pool()
            .QueryRow(Context(),
                      "SELECT email_verified FROM identity WHERE realm_id = $1 AND email = $2",
                      {realm, email})
            .Scan(verified)
            .ok());
    return verified;
  }
};

TEST_F(AccountsE2E, RegistrationMailVerifiesTheAddressOnce) {
  const app a = NewApp();
  Response registered = Send(
      port(), "POST", "/api/v1/register", kJSON,
      R"({"realm_id":")" + a.realm + R"(","email":"ann@example.com","password":"first pass"})");
  ASSERT_EQ(registered.result_int(), 202) << registered.body();
  const std::string token = LinkToken("ann@example.com", "/verify-email");
  ASSERT_EQ(token.size(), 43u) << server_->proc->Log();

  // Opening the link only shows the confirmation page.
  Response opened = Send(port(), "GET", "/verify-email?token=" + token, kHTML);
  ASSERT_EQ(opened.result_int(), 200);
  EXPECT_NE(opened.body().find("Confirm your email"), std::string::npos);
  EXPECT_NE(opened.body().find(token), std::string::npos);
  EXPECT_FALSE(Verified(a.realm, "ann@example.com"));

  // Its button posts the token back; the token works once.
  Response confirmed = Send(port(), "POST", "/verify-email", kHTML + kForm, "token=" + token);
  ASSERT_EQ(confirmed.result_int(), 200) << confirmed.body();
  EXPECT_NE(confirmed.body().find("Email verified"), std::string::npos);
  EXPECT_TRUE(Verified(a.realm, "ann@example.com"));
  Response again = Send(port(), "POST", "/verify-email", kHTML + kForm, "token=" + token);
  EXPECT_EQ(again.result_int(), 400);
  EXPECT_NE(again.body().find("Verification link problem"), std::string::npos);

  // A second registration of the address sends the advisory, not another link.
  ASSERT_EQ(
      Send(port(), "POST", "/api/v1/register", kJSON,
           R"({"realm_id":")" + a.realm + R"(","email":"ann@example.com","password":"other pass"})")
          .result_int(),
      202);
  EXPECT_EQ(LinkToken("ann@example.com", "/verify-email"), token);
}

TEST_F(AccountsE2E, ForgottenPasswordResetEndsEverySession) {
  const app a = NewApp();
  ASSERT_EQ(
      Send(port(), "POST", "/api/v1/register", kJSON,
           R"({"realm_id":")" + a.realm + R"(","email":"bob@example.com","password":"old pass 1"})")
          .result_int(),
      202);
  const std::string session = SignIn(a, "bob@example.com", "old pass 1");
  ASSERT_FALSE(session.empty());

  // The same answer for a known and an unknown address; only the known one gets a link.
  const std::string forgot = R"({"app":")" + a.id + R"(","email":")";
  Response known =
      Send(port(), "POST", "/api/v1/forgot-password", kJSON, forgot + "bob@example.com\"}");
  Response unknown =
      Send(port(), "POST", "/api/v1/forgot-password", kJSON, forgot + "nobody@example.com\"}");
  ASSERT_EQ(known.result_int(), 200) << known.body();
  EXPECT_EQ(unknown.result_int(), known.result_int());
  EXPECT_EQ(unknown.body(), known.body());
  const std::string token = LinkToken("bob@example.com", "/reset-password");
  ASSERT_EQ(token.size(), 43u) << server_->proc->Log();
  EXPECT_TRUE(LinkTokens("nobody@example.com", "/reset-password").empty());

  Response reset = Send(port(), "POST", "/reset-password", kHTML + kForm,
                        "token=" + token + "&new_password=new%20pass%202");
  ASSERT_EQ(reset.result_int(), 200) << reset.body();
  EXPECT_NE(reset.body().find("Password updated"), std::string::npos);

  // The session from before the reset is gone; only the new password signs in.
  EXPECT_NE(Refresh(a, session), 200);
  EXPECT_TRUE(SignIn(a, "bob@example.com", "old pass 1").empty());
  const std::string fresh = SignIn(a, "bob@example.com", "new pass 2");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(Refresh(a, fresh), 200);
  // The link was single use.
  EXPECT_EQ(Send(port(), "POST", "/api/v1/reset-password", kJSON,
                 R"({"token":")" + token + R"(","password":"third pass"})")
                .result_int(),
            400);
}

// Registering in an app's realm (open to anyone) must not open the console: the login answers
// exactly as for a wrong password, and a console session the user held from before is not
// renewed. A console token stops working as soon as its account is no console account any more.
TEST_F(AccountsE2E, AnAppsEndUserIsNoConsoleAccount) {
  const app a = NewApp();
  Register(a, "eve@example.com", "eve pass phrase");
  const std::string login = R"({"realm_id":")" + a.realm + R"(","email":"eve@example.com",)";
  Response right =
      Send(port(), "POST", "/api/v1/login", kJSON, login + R"("password":"eve pass phrase"})");
  Response wrong =
      Send(port(), "POST", "/api/v1/login", kJSON, login + R"("password":"not her password"})");
  EXPECT_EQ(right.result_int(), 401);
  EXPECT_EQ(right.body(), kInvalidCredentials);
  EXPECT_EQ(right.body(), wrong.body());
  EXPECT_EQ(right.count(http::field::set_cookie), 0u);

  // A console session of the end user, as a login before this rule would have left it.
  const tokens eve = SignInTokens(a, "eve@example.com", "eve pass phrase");
  ASSERT_FALSE(eve.user.empty());
  const std::string cookie = velmo::Base64URLEncode(velmo::RandomBytes(32));
  ASSERT_TRUE(schema_->pool()
                  .Exec(Context(),
                        "INSERT INTO refresh_tokens (family_id, identity_id, token_hash,"
                        " expires_at, family_expires_at) VALUES ($1, $2, $3,"
                        " now() + interval '1 day', now() + interval '30 days')",
                        {velmo::NewUUID(), eve.user, velmo::Base64URLEncode(velmo::SHA256(cookie))})
                  .ok());
  Response renewed =
      Send(port(), "POST", "/api/v1/refresh", "Cookie: refresh_token=" + cookie + "\r\n");
  EXPECT_EQ(renewed.result_int(), 401);
  EXPECT_EQ(renewed.body(), "{\"error\":\"invalid refresh token\"}\n");

  // Console tokens whose account is disabled, or erased, are refused at once.
  struct Case {
    std::string name;
    std::function<void(const std::string& id, const std::string& token)> end;
  };
  const Case cases[] = {
      {"disabled",
       [](const std::string& id, const std::string&) {
         ASSERT_TRUE(schema_->pool()
                         .Exec(Context(), "UPDATE identity SET disabled = true WHERE id = $1", {id})
                         .ok());
       }},
      {"erased",
       [](const std::string&, const std::string& token) {
         Response erased = Send(port(), "DELETE", "/api/v1/me", Bearer(token) + kJSON,
                                R"({"current_password":"second pass phrase"})");
         ASSERT_EQ(erased.result_int(), 204) << erased.body();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = c.name + "@example.com";
    const std::string id = NewConsoleAccount(email, "second pass phrase");
    const std::string token = ConsoleToken(kConsoleRealm, email, "second pass phrase");
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(Send(port(), "GET", "/api/v1/apps", Bearer(token)).result_int(), 200);
    c.end(id, token);
    Response refused = Send(port(), "GET", "/api/v1/apps", Bearer(token));
    EXPECT_EQ(refused.result_int(), 401);
    EXPECT_EQ(refused.body(), "{\"error\":\"invalid or expired token\"}\n");
  }
  EXPECT_GE(server_->proc->WaitForCount("Token subject is not a console account", 2), 2);
}

// Disabling a user ends every session at once and tells the app why.
TEST_F(AccountsE2E, DisablingAUserEndsTheirSessions) {
  const app a = NewApp();
  Register(a, "dan@example.com", "dan pass phrase");
  const tokens dan = SignInTokens(a, "dan@example.com", "dan pass phrase");
  ASSERT_FALSE(dan.refresh.empty());
  const std::string auth = Bearer(ConsoleToken(kConsoleRealm, kOwnerEmail, kOwnerPassword));
  Response disabled = Send(port(), "PATCH", "/api/v1/apps/" + a.id + "/identities/" + dan.user,
                           auth + kJSON, R"({"disabled":true})");
  ASSERT_EQ(disabled.result_int(), 200) << disabled.body();
  EXPECT_EQ(Refresh(a, dan.refresh), 400);

  std::string payload;
  ASSERT_TRUE(schema_->pool()
                  .QueryRow(Context(),
                            "SELECT convert_from(payload, 'UTF8') FROM webhook_deliveries"
                            " WHERE event_type = 'session.revoked' AND realm_id = $1",
                            {a.realm})
                  .Scan(payload)
                  .ok());
  const auto data = nlohmann::json::parse(payload)["data"];
  EXPECT_EQ(data, (nlohmann::json{{"identity_id", dan.user}, {"reason", "identity_disabled"}}));
}

// Setting a password ends every reset link mailed before: by another link, or by the user
// changing it through the app.
TEST_F(AccountsE2E, ANewPasswordEndsTheOutstandingResetLinks) {
  const app a = NewApp();
  Register(a, "rae@example.com", "rae pass one");
  Forgot(a, "rae@example.com");
  Forgot(a, "rae@example.com");
  std::vector<std::string> links = LinkTokensOnce("rae@example.com", "/reset-password", 2);
  ASSERT_EQ(links.size(), 2u) << server_->proc->Log();
  ASSERT_EQ(ResetWith(links[1], "rae pass two"), 200);
  EXPECT_EQ(ResetWith(links[0], "rae pass three"), 400);

  Forgot(a, "rae@example.com");
  links = LinkTokensOnce("rae@example.com", "/reset-password", 3);
  ASSERT_EQ(links.size(), 3u);
  const tokens rae = SignInTokens(a, "rae@example.com", "rae pass two");
  ASSERT_FALSE(rae.access.empty());
  Response changed = Send(port(), "PUT", "/api/v1/me/password",
                          "X-API-Key: " + a.key + "\r\n" + Bearer(rae.access) + kJSON,
                          R"({"current_password":"rae pass two","new_password":"rae pass four"})");
  ASSERT_EQ(changed.result_int(), 204) << changed.body();
  EXPECT_EQ(ResetWith(links[2], "rae pass five"), 400);
  EXPECT_FALSE(SignIn(a, "rae@example.com", "rae pass four").empty());
}

// The owner moving a user to another address: nobody has proven that one yet.
TEST_F(AccountsE2E, AChangedAddressIsNoLongerVerified) {
  const app a = NewApp();
  Register(a, "val@example.com", "val pass phrase");
  const std::vector<std::string> links = LinkTokensOnce("val@example.com", "/verify-email", 1);
  ASSERT_EQ(links.size(), 1u);
  ASSERT_EQ(Send(port(), "POST", "/api/v1/verify-email", kJSON,
                 nlohmann::json{{"token", links[0]}}.dump())
                .result_int(),
            200);
  const tokens val = SignInTokens(a, "val@example.com", "val pass phrase");
  ASSERT_FALSE(val.user.empty());
  const std::string auth = Bearer(ConsoleToken(kConsoleRealm, kOwnerEmail, kOwnerPassword));
  Response listed = Send(port(), "GET", "/api/v1/apps/" + a.id + "/identities", auth);
  ASSERT_NE(listed.body().find("\"email_verified\":true"), std::string::npos) << listed.body();

  Response moved = Send(port(), "PATCH", "/api/v1/apps/" + a.id + "/identities/" + val.user,
                        auth + kJSON, R"({"email":"val@elsewhere.example"})");
  ASSERT_EQ(moved.result_int(), 200) << moved.body();
  EXPECT_EQ(Body(moved)["email"], "val@elsewhere.example");
  EXPECT_EQ(Body(moved)["email_verified"], false);
}

// Guessing the current password where a route asks for it counts toward the sign-in lockout
// (five failures by default): the right password is refused there afterwards, and so is the
// sign-in itself.
TEST_F(AccountsE2E, CurrentPasswordChecksShareTheSignInLockout) {
  const app a = NewApp();
  struct Case {
    std::string name;
    std::string method, path;
    bool console;
    std::string body_without_password;  // the members other than current_password
  };
  const Case cases[] = {
      {"password change", "PUT", "/api/v1/me/password", false,
       R"("new_password":"changed pass phrase")"},
      {"app account erasure", "DELETE", "/api/v1/me/account", false, ""},
      {"console account erasure", "DELETE", "/api/v1/me", true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "guess" + std::to_string(n++) + "@example.com";
    const std::string password = "the real pass phrase";
    std::string headers;
    if (c.console) {
      NewConsoleAccount(email, password);
      headers = Bearer(ConsoleToken(kConsoleRealm, email, password)) + kJSON;
    } else {
      Register(a, email, password);
      headers =
          "X-API-Key: " + a.key + "\r\n" + Bearer(SignInTokens(a, email, password).access) + kJSON;
    }
    const auto attempt = [&](const std::string& current) {
      std::string body = R"({"current_password":")" + current + "\"";
      if (!c.body_without_password.empty()) body += "," + c.body_without_password;
      return Send(port(), c.method, c.path, headers, body + "}");
    };
    for (int i = 0; i < 5; ++i) {
      Response wrong = attempt("wrong guess " + std::to_string(i));
      ASSERT_EQ(wrong.result_int(), 403) << wrong.body();
    }
    Response right = attempt(password);
    EXPECT_EQ(right.result_int(), 403) << right.body();
    EXPECT_EQ(right.body(), "{\"error\":\"current password is incorrect\"}\n");
    if (c.console) {
      EXPECT_TRUE(ConsoleToken(kConsoleRealm, email, password).empty());
    } else {
      EXPECT_TRUE(SignIn(a, email, password).empty());
    }
  }
  EXPECT_GE(server_->proc->WaitForCount("Locked out due to many password failures", 6), 6);
}

}  // namespace
