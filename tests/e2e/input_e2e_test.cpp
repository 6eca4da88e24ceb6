// What the service accepts from its callers, through the real binary: email addresses (one
// account per address whatever its letter case; malformed ones refused).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_harness.hpp"

namespace {

using namespace e2e;
using velmo::Context;

constexpr char kConsoleRealm[] = "0e000000-0000-4000-8000-000000000001";
constexpr char kOwner[] = "0e000000-0000-4000-8000-000000000002";
constexpr char kOwnerEmail[] = "owner@example.com";
constexpr char kOwnerPassword[] = "owner pass phrase";
constexpr char kRedirect[] = "https://input.example/cb";

const std::string kJSON = "Content-Type: application/json\r\n";

class InputE2E : public SchemaServerTest<InputE2E> {
 public:
  static constexpr const char* kSchema = "e2e_input";
  static bool Seed() {
    return SeedConsoleAccount(kConsoleRealm, kOwner, kOwnerEmail, kOwnerPassword);
  }

  static std::string Console() {
    return ConsoleBearer(kConsoleRealm, kOwnerEmail, kOwnerPassword) + kJSON;
  }

  struct app {
    std::string id, realm;
  };
  // A new app of the console account, with kRedirect registered.
  static app NewApp() {
    const std::string auth = Console();
    Response created = Send(port(), "POST", "/api/v1/apps", auth, R"({"name":"Input"})");
    EXPECT_EQ(created.result_int(), 201) << created.body();
    app a{Body(created).value("id", ""), Body(created).value("realm_id", "")};
    Response patched = Send(port(), "PATCH", "/api/v1/apps/" + a.id, auth,
                            nlohmann::json{{"redirect_uris", {kRedirect}}}.dump());
    EXPECT_EQ(patched.result_int(), 200) << patched.body();
    return a;
  }

  static Response Register(const std::string& realm, const std::string& email,
                           const std::string& password) {
    return Send(
        port(), "POST", "/api/v1/register", kJSON,
        nlohmann::json{{"realm_id", realm}, {"email", email}, {"password", password}}.dump());
  }
  // The hosted registration page's JSON form.
  static Response HostedRegister(const app& a, const std::string& email,
                                 const std::string& password) {
    return Send(port(), "POST", "/register", kJSON,
                nlohmann::json{{"app", a.id},
                               {"redirect_uri", kRedirect},
                               {"state", "st"},
                               {"email", email},
                               {"password", password}}
                    .dump());
  }
  // The hosted sign-in's JSON form: 302 to the app with a code when the credentials hold.
  static int SignIn(const app& a, const std::string& email, const std::string& password) {
    return Send(port(), "POST", "/authorize", kJSON,
                nlohmann::json{{"app", a.id},
                               {"redirect_uri", kRedirect},
                               {"state", "st"},
                               {"email", email},
                               {"password", password}}
                    .dump())
        .result_int();
  }

  // The stored addresses of the realm.
  static std::vector<std::string> Emails(const std::string& realm) {
    std::vector<std::string> out;
    auto rows = schema_->pool().Query(
        Context(), "SELECT email FROM identity WHERE realm_id = $1 ORDER BY created_at", {realm});
    EXPECT_TRUE(rows.ok());
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string email;
      EXPECT_TRUE(rows->Scan(email).ok());
      out.push_back(email);
    }
    return out;
  }
};

TEST_F(InputE2E, AnAddressIsOneAccountWhateverItsLetterCase) {
  const app a = NewApp();
  ASSERT_EQ(Register(a.realm, "  Bob@Case.test ", "bob pass phrase").result_int(), 202);
  // Another letter case is the same address: the same answer, and no second account.
  ASSERT_EQ(Register(a.realm, "bob@case.TEST", "other pass phrase").result_int(), 202);
  ASSERT_EQ(HostedRegister(a, "BOB@CASE.TEST", "third pass phrase").result_int(), 202);
  EXPECT_EQ(Emails(a.realm), std::vector<std::string>{"Bob@Case.test"});

  Response created = Send(port(), "POST", "/api/v1/apps/" + a.id + "/identities", Console(),
                          R"({"email":"BOB@case.test","password":"admin pass phrase"})");
  EXPECT_EQ(created.result_int(), 409) << created.body();

  // Sign-in finds the account in any letter case, with its own password only.
  EXPECT_EQ(SignIn(a, "bob@case.test", "bob pass phrase"), 302);
  EXPECT_EQ(SignIn(a, " BOB@CASE.TEST", "bob pass phrase"), 302);
  EXPECT_EQ(SignIn(a, "bob@case.test", "other pass phrase"), 401);
}

TEST_F(InputE2E, AddressesThatAreNotOneAddressAreRefused) {
  const app a = NewApp();
  Response made = Send(port(), "POST", "/api/v1/apps/" + a.id + "/identities", Console(),
                       R"({"email":"kept@example.com","password":"kept pass phrase"})");
  ASSERT_EQ(made.result_int(), 201) << made.body();
  const std::string user = Body(made).value("id", "");

  const std::string longest = std::string(254 - 12, 'l') + "@example.com";
  const std::string bad[] = {"no-at.example.com",      "two@@example.com",  "a@b@example.com",
                             "with space@example.com", "tab\t@example.com", "ctl\x01@example.com",
                             "@example.com",           "nobody@",           longest + "m"};
  const std::string console = Console();
  for (const std::string& email : bad) {
    SCOPED_TRACE(email);
    Response registered = Register(a.realm, email, "good pass phrase");
    EXPECT_EQ(registered.result_int(), 400);
    EXPECT_EQ(registered.body(), "{\"error\":\"invalid request body\"}\n");
    Response hosted = HostedRegister(a, email, "good pass phrase");
    EXPECT_EQ(hosted.result_int(), 400);
    EXPECT_EQ(hosted.body(), "{\"error\":\"invalid request body\"}\n");
    Response created =
        Send(port(), "POST", "/api/v1/apps/" + a.id + "/identities", console,
             nlohmann::json{{"email", email}, {"password", "good pass phrase"}}.dump());
    EXPECT_EQ(created.result_int(), 400);
    EXPECT_EQ(created.body(), "{\"error\":\"email and password are required\"}\n");
    Response patched = Send(port(), "PATCH", "/api/v1/apps/" + a.id + "/identities/" + user,
                            console, nlohmann::json{{"email", email}, {"disabled", true}}.dump());
    EXPECT_EQ(patched.result_int(), 400);
    EXPECT_EQ(patched.body(), "{\"error\":\"invalid request body\"}\n");
  }
  // Nothing was written, the toggle of the refused PATCH included.
  EXPECT_EQ(Emails(a.realm), std::vector<std::string>{"kept@example.com"});
  bool disabled = true;
  ASSERT_TRUE(schema_->pool()
                  .QueryRow(Context(), "SELECT disabled FROM identity WHERE id = $1", {user})
                  .Scan(disabled)
                  .ok());
  EXPECT_FALSE(disabled);

  // The longest address is accepted, trimmed.
  EXPECT_EQ(Register(a.realm, " " + longest + " ", "good pass phrase").result_int(), 202);
  EXPECT_EQ(Emails(a.realm), (std::vector<std::string>{"kept@example.com", longest}));
}

}  // namespace
