// An app user's account through the emailed links, with no mail server: the server writes each
// message to its log, which is where these tests (like a developer) find the links.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "db_harness.hpp"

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

class AccountsE2E : public SchemaServerTest<AccountsE2E> {
 public:
  static constexpr const char* kSchema = "e2e_accounts";
  static bool Seed() {
    return SeedConsoleAccount(kConsoleRealm, kOwner, kOwnerEmail, kOwnerPassword);
  }

  // The link token of the last logged mail to `to` whose link has `path`; empty when none.
  static std::string LinkToken(const std::string& to, const std::string& path) {
    std::istringstream in(server_->proc->Log());
    std::string token;
    const std::regex link(path + "\\?token=([A-Za-z0-9_-]+)");
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // Other lines use "to" too (the migration runner's schema version).
      if (!j.is_object() || !j.contains("to") || j["to"] != to) continue;
      std::smatch m;
      const std::string body = j.value("body", "");
      if (std::regex_search(body, m, link)) token = m[1];
    }
    return token;
  }

  struct app {
    std::string id, realm, key;
  };
  static app NewApp() {
    const std::string auth = ConsoleBearer(kConsoleRealm, kOwnerEmail, kOwnerPassword);
    Response created = Send(port(), "POST", "/api/v1/apps", auth + kJSON, R"({"name":"Notes"})");
    EXPECT_EQ(created.result_int(), 201) << created.body();
    app a{Body(created).value("id", ""), Body(created).value("realm_id", ""),
          Body(created).value("api_key", "")};
    Response patched = Send(port(), "PATCH", "/api/v1/apps/" + a.id, auth + kJSON,
                            std::string(R"({"redirect_uris":[")") + kRedirect + "\"]}");
    EXPECT_EQ(patched.result_int(), 200) << patched.body();
    return a;
  }

  // Signs in on the hosted page and exchanges the code; the app session's refresh token, or
  // empty when the sign-in was refused.
  static std::string SignIn(const app& a, const std::string& email, const std::string& password) {
    Response page = Send(port(), "POST", "/authorize", kForm,
                         "app=" + a.id + "&redirect_uri=" + kEncodedRedirect +
                             "&state=st&email=" + email + "&password=" + password);
    if (page.result_int() != 302) return "";
    const std::string location(page[http::field::location]);
    const size_t at = location.find("code=") + 5;
    const std::string code = location.substr(at, location.find('&', at) - at);
    Response tokens =
        Send(port(), "POST", "/api/v1/token",
             "Authorization: Basic " + velmo::Base64Encode("c:" + a.key) + "\r\n" + kForm,
             "grant_type=authorization_code&code=" + code + "&redirect_uri=" + kEncodedRedirect);
    EXPECT_EQ(tokens.result_int(), 200) << tokens.body();
    return Body(tokens).value("refresh_token", "");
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
    EXPECT_TRUE(schema_->pool()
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
  Response registered =
      Send(port(), "POST", "/api/v1/register", kJSON,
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
  ASSERT_EQ(Send(port(), "POST", "/api/v1/register", kJSON,
                 R"({"realm_id":")" + a.realm +
                     R"(","email":"ann@example.com","password":"other pass"})")
                .result_int(),
            202);
  EXPECT_EQ(LinkToken("ann@example.com", "/verify-email"), token);
}

TEST_F(AccountsE2E, ForgottenPasswordResetEndsEverySession) {
  const app a = NewApp();
  ASSERT_EQ(Send(port(), "POST", "/api/v1/register", kJSON,
                 R"({"realm_id":")" + a.realm +
                     R"(","email":"bob@example.com","password":"old pass 1"})")
                .result_int(),
            202);
  const std::string session = SignIn(a, "bob%40example.com", "old%20pass%201");
  ASSERT_FALSE(session.empty());

  // The same answer for a known and an unknown address; only the known one gets a link.
  const std::string forgot = R"({"app":")" + a.id + R"(","email":")";
  Response known = Send(port(), "POST", "/api/v1/forgot-password", kJSON,
                        forgot + "bob@example.com\"}");
  Response unknown = Send(port(), "POST", "/api/v1/forgot-password", kJSON,
                          forgot + "nobody@example.com\"}");
  ASSERT_EQ(known.result_int(), 200) << known.body();
  EXPECT_EQ(unknown.result_int(), known.result_int());
  EXPECT_EQ(unknown.body(), known.body());
  EXPECT_TRUE(LinkToken("nobody@example.com", "/reset-password").empty());
  const std::string token = LinkToken("bob@example.com", "/reset-password");
  ASSERT_EQ(token.size(), 43u) << server_->proc->Log();

  Response reset = Send(port(), "POST", "/reset-password", kHTML + kForm,
                        "token=" + token + "&new_password=new%20pass%202");
  ASSERT_EQ(reset.result_int(), 200) << reset.body();
  EXPECT_NE(reset.body().find("Password updated"), std::string::npos);

  // The session from before the reset is gone; only the new password signs in.
  EXPECT_NE(Refresh(a, session), 200);
  EXPECT_TRUE(SignIn(a, "bob%40example.com", "old%20pass%201").empty());
  const std::string fresh = SignIn(a, "bob%40example.com", "new%20pass%202");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(Refresh(a, fresh), 200);
  // The link was single use.
  EXPECT_EQ(Send(port(), "POST", "/api/v1/reset-password", kJSON,
                 R"({"token":")" + token + R"(","password":"third pass"})")
                .result_int(),
            400);
}

}  // namespace
