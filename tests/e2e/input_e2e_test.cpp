// What the service accepts from its callers, through the real binary: email addresses (one
// account per address whatever its letter case; malformed ones refused) and new passwords (one
// policy on every path, judged before anything is consumed or written), ids (one that is not a
// UUID is a missing row) and PATCH bodies (only the members given change).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db_harness.hpp"

namespace {

using namespace e2e;
using velmo::Context;

// Fixed ids handed to SeedConsoleAccount through Seed, so every test in this suite signs in to the
// same console realm as the same owner.
constexpr char kConsoleRealm[] = "0e000000-0000-4000-8000-000000000001";
constexpr char kOwner[] = "0e000000-0000-4000-8000-000000000002";
constexpr char kOwnerEmail[] = "owner@example.com";
constexpr char kOwnerPassword[] = "owner pass phrase";
// Registered on each app that NewApp makes and sent by every hosted form; kEncodedRedirect is the
// same address percent-encoded, for the form-encoded token request and the /authorize query
// string, where it sits among other parameters.
constexpr char kRedirect[] = "https://input.example/cb";
constexpr char kEncodedRedirect[] = "https%3A%2F%2Finput.example%2Fcb";

// A header line ending in CRLF, so it can be appended to another header block; Send adds
// Content-Length itself.
const std::string kJSON = "Content-Type: application/json\r\n";

// Everything here is static, so the helpers can be called from the TEST_F bodies and from one
// another; they reach the server through port() and the database through schema_.
class InputE2E : public SchemaServerTest<InputE2E> {
 public:
  static constexpr const char* kSchema = "e2e_input";
  static bool Seed() {
    // The result of SeedConsoleAccount is passed back unchanged.
    return SeedConsoleAccount(kConsoleRealm, kOwner, kOwnerEmail, kOwnerPassword);
  }

  static std::string Console() {
    // A complete header block for Send: the console bearer line from ConsoleBearer, followed by
    // kJSON. Tests that send many requests build it once and reuse it.
    return ConsoleBearer(kConsoleRealm, kOwnerEmail, kOwnerPassword) + kJSON;
  }

  // Filled from the 201 answer of app creation: id goes into the app paths, realm is the app's
  // realm_id, and key is the api_key, sent as client_secret and as X-API-Key.
  struct app {
    std::string id, realm, key;
  };
  // A new app of the console account, with kRedirect registered.
  static app NewApp() {
    const std::string auth = Console();
    // If creation fails, value() falls back to "", so later requests fail on empty ids instead of
    // throwing.
    Response created = Send(port(), "POST", "/api/v1/apps", auth, R"({"name":"Input"})");
    EXPECT_EQ(created.result_int(), 201) << created.body();
    app a{Body(created).value("id", ""), Body(created).value("realm_id", ""),
          Body(created).value("api_key", "")};
    // Registers kRedirect on the app, so the hosted forms and the code exchange below can send it
    // as their redirect_uri.
    Response patched = Send(port(), "PATCH", "/api/v1/apps/" + a.id, auth,
                            nlohmann::json{{"redirect_uris", {kRedirect}}}.dump());
    EXPECT_EQ(patched.result_int(), 200) << patched.body();
    return a;
  }

  static Response Register(const std::string& realm, const std::string& email,
                           const std::string& password) {
    // Self-registration names a realm rather than an app and sends no credentials.
    return Send(
        port(), "POST", "/api/v1/register", kJSON,
        nlohmann::json{{"realm_id", realm}, {"email", email}, {"password", password}}.dump());
  }
  // The hosted registration page's JSON form.
  static Response HostedRegister(const app& a, const std::string& email,
                                 const std::string& password) {
    // Sends the same members as SignIn, but to /register; the tests expect 202 from it, as they do
    // from Register.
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
    // Only the status is kept: the tests read 302 as the sign-in being accepted and 401 as it
    // being refused.
    return Send(port(), "POST", "/authorize", kJSON,
                nlohmann::json{{"app", a.id},
                               {"redirect_uri", kRedirect},
                               {"state", "st"},
                               {"email", email},
                               {"password", password}}
                    .dump())
        .result_int();
  }

  // An access token of the app's user, through the hosted sign-in and the code exchange; empty
  // when the sign-in is refused.
  static std::string UserToken(const app& a, const std::string& email,
                               const std::string& password) {
    Response page = Send(port(), "POST", "/authorize", kJSON,
                         nlohmann::json{{"app", a.id},
                                        {"redirect_uri", kRedirect},
                                        {"state", "st"},
                                        {"email", email},
                                        {"password", password}}
                             .dump());
    // Any answer other than the redirect means the sign-in was refused; returning "" lets callers
    // test with empty().
    if (page.result_int() != 302) return "";
    const std::string location(page[http::field::location]);
    const size_t at = location.find("code=") + 5;
    const std::string code = location.substr(at, location.find('&', at) - at);
    // The body is form-encoded, so the redirect goes in encoded form and the app's api_key is sent
    // as client_secret.
    Response tokens =
        Send(port(), "POST", "/api/v1/token", "Content-Type: application/x-www-form-urlencoded\r\n",
             "grant_type=authorization_code&code=" + code + "&redirect_uri=" + kEncodedRedirect +
                 "&client_secret=" + a.key);
    EXPECT_EQ(tokens.result_int(), 200) << tokens.body();
    // An answer without access_token also yields "".
    return Body(tokens).value("access_token", "");
  }

  // The stored addresses of the realm.
  static std::vector<std::string> Emails(const std::string& realm) {
    std::vector<std::string> out;
    // The rows come ordered by created_at, so tests can compare against a vector in the order the
    // accounts were made.
    auto rows = schema_->pool().Query(
        Context(), "SELECT email FROM identity WHERE realm_id = $1 ORDER BY created_at", {realm});
    EXPECT_TRUE(rows.ok());
    // When the query fails, the failure is recorded and an empty list is returned, so the caller's
    // comparison fails as well.
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string email;
      // A row whose Scan fails is still pushed, as an empty string, so the list length still
      // matches the row count.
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
  // The hosted form collides the same way and gives the same 202.
  ASSERT_EQ(HostedRegister(a, "BOB@CASE.TEST", "third pass phrase").result_int(), 202);
  EXPECT_EQ(Emails(a.realm), std::vector<std::string>{"Bob@Case.test"});

  // Console creation with yet another letter case is refused with 409, unlike the uniform 202 of
  // self-registration.
  Response created = Send(port(), "POST", "/api/v1/apps/" + a.id + "/identities", Console(),
                          R"({"email":"BOB@case.test","password":"admin pass phrase"})");
  EXPECT_EQ(created.result_int(), 409) << created.body();

  // Sign-in finds the account in any letter case, with its own password only.
  EXPECT_EQ(SignIn(a, "bob@case.test", "bob pass phrase"), 302);
  // Leading blanks and capitals still find the account.
  EXPECT_EQ(SignIn(a, " BOB@CASE.TEST", "bob pass phrase"), 302);
  // The password of the second registration was never stored.
  EXPECT_EQ(SignIn(a, "bob@case.test", "other pass phrase"), 401);
}

TEST_F(InputE2E, AddressesThatAreNotOneAddressAreRefused) {
  const app a = NewApp();
  // A real account is made first, so the refused PATCHes have an existing target and its row can
  // be checked as unchanged afterwards.
  Response made = Send(port(), "POST", "/api/v1/apps/" + a.id + "/identities", Console(),
                       R"({"email":"kept@example.com","password":"kept pass phrase"})");
  ASSERT_EQ(made.result_int(), 201) << made.body();
  const std::string user = Body(made).value("id", "");

  // 242 'l' plus the 12 characters of "@example.com" gives 254, the longest accepted; longest +
  // "m" is 255 and is in the refused list.
  const std::string longest = std::string(254 - 12, 'l') + "@example.com";
  const std::string bad[] = {"no-at.example.com",      "two@@example.com",  "a@b@example.com",
                             "with space@example.com", "tab\t@example.com", "ctl\x01@example.com",
                             "@example.com",           "nobody@",           longest + "m"};
  const std::string console = Console();
  // Each address goes through all four paths that take one; three answer with the generic text,
  // and console creation with its own.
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
  // Starts true, so a Scan that wrote nothing would fail the EXPECT_FALSE below.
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

// One password policy on every path that sets a password: at least 8 characters, at most 72
// bytes, no NUL. A refused password is 400 with the endpoint's text, and nothing is consumed or
// written: the reset link still works, the current password still holds.
TEST_F(InputE2E, EveryNewPasswordMeetsOnePolicy) {
  const app a = NewApp();
  const std::string console = Console();
  ASSERT_EQ(Register(a.realm, "pat@example.com", "first pass phrase").result_int(), 202);
  const std::string user_token = UserToken(a, "pat@example.com", "first pass phrase");
  ASSERT_FALSE(user_token.empty());
  std::string user;
  // The account's id is needed for the console reset route below.
  ASSERT_TRUE(schema_->pool()
                  .QueryRow(Context(), "SELECT id FROM identity WHERE email = $1",
                            {std::string("pat@example.com")})
                  .Scan(user)
                  .ok());
  ASSERT_EQ(Send(port(), "POST", "/api/v1/forgot-password", kJSON,
                 nlohmann::json{{"app", a.id}, {"email", "pat@example.com"}}.dump())
                .result_int(),
            200);
  // The assertion prints the server log when no token comes back.
  const std::string reset_token = LinkToken("pat@example.com", "/reset-password");
  ASSERT_FALSE(reset_token.empty()) << server_->proc->Log();
  // The change route needs both the app's key and the user's bearer token.
  const std::string app_user =
      "X-API-Key: " + a.key + "\r\nAuthorization: Bearer " + user_token + "\r\n" + kJSON;

  // body builds each route's JSON around the password under test; error is the exact text that
  // route answers with.
  struct Route {
    const char* name;
    std::string method, target, headers;
    std::function<nlohmann::json(const std::string&)> body;
    const char* error;
  };
  const Route routes[] = {
      {"register", "POST", "/api/v1/register", kJSON,
       [&](const std::string& p) {
         return nlohmann::json{
             {"realm_id", a.realm}, {"email", "new@example.com"}, {"password", p}};
       },
       "invalid request body"},
      {"hosted register", "POST", "/register", kJSON,
       [&](const std::string& p) {
         return nlohmann::json{{"app", a.id},
                               {"redirect_uri", kRedirect},
                               {"state", "st"},
                               {"email", "new@example.com"},
                               {"password", p}};
       },
       "invalid request body"},
      {"reset", "POST", "/api/v1/reset-password", kJSON,
       [&](const std::string& p) {
         // The API reset sends "password", while the hosted reset below sends "new_password"; both
         // carry reset_token, which must stay usable through every refused attempt.
         return nlohmann::json{{"token", reset_token}, {"password", p}};
       },
       "token and password are required"},
      {"hosted reset", "POST", "/reset-password", kJSON,
       [&](const std::string& p) {
         return nlohmann::json{{"token", reset_token}, {"new_password", p}};
       },
       "token and password are required"},
      {"change", "PUT", "/api/v1/me/password", app_user,
       [&](const std::string& p) {
         // The current password is correct, so only the new one decides the answer.
         return nlohmann::json{{"current_password", "first pass phrase"}, {"new_password", p}};
       },
       "invalid request body"},
      {"console create", "POST", "/api/v1/apps/" + a.id + "/identities", console,
       [&](const std::string& p) {
         return nlohmann::json{{"email", "new@example.com"}, {"password", p}};
       },
       "email and password are required"},
      {"console reset", "POST", "/api/v1/apps/" + a.id + "/identities/" + user + "/password",
       console,
       [&](const std::string& p) {
         return nlohmann::json{{"password", p}};
       },
       "password is required"},
  };
  // "seven77" has 7 characters; seven 'é' are 14 bytes but still only 7 characters, so length is
  // judged in characters; 73 'p' is one byte over 72; the explicit length 11 keeps the NUL and
  // "inside", which the char* constructor alone would cut off at the NUL.
  const std::string refused[] = {"seven77", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
                                 std::string(73, 'p'), std::string("nul\0inside", 11)};
  for (const Route& route : routes) {
    for (const std::string& password : refused) {
      // PrintToString shows the NUL and the non-ASCII bytes readably in the failure trace.
      SCOPED_TRACE(std::string(route.name) + " " + ::testing::PrintToString(password));
      Response res =
          Send(port(), route.method, route.target, route.headers, route.body(password).dump());
      EXPECT_EQ(res.result_int(), 400);
      // Parsed JSON is compared, so the body's layout and its trailing newline do not matter.
      EXPECT_EQ(Body(res), (nlohmann::json{{"error", route.error}}));
    }
  }
  EXPECT_EQ(Emails(a.realm), std::vector<std::string>{"pat@example.com"});
  // None of the refused changes or resets replaced the first password.
  EXPECT_FALSE(UserToken(a, "pat@example.com", "first pass phrase").empty());

  // The link was not spent: it takes a password of exactly 8 characters, once.
  Response reset = Send(port(), "POST", "/api/v1/reset-password", kJSON,
                        nlohmann::json{{"token", reset_token}, {"password", "eight888"}}.dump());
  // "eight888" is exactly 8 characters, the shortest allowed, and spends the link that survived
  // the loop.
  EXPECT_EQ(reset.result_int(), 200) << reset.body();
  EXPECT_FALSE(UserToken(a, "pat@example.com", "eight888").empty());
  // 72 bytes is the longest password.
  EXPECT_EQ(Register(a.realm, "max@example.com", std::string(72, 'm')).result_int(), 202);
  EXPECT_FALSE(UserToken(a, "max@example.com", std::string(72, 'm')).empty());
}

// Every id taken from a path or a body that is not a UUID answers exactly as a well-formed id of a
// missing row does; registration into a realm that does not exist answers like a closed realm.
TEST_F(InputE2E, MalformedIdsAnswerAsMissingRows) {
  const app a = NewApp();
  Response made = Send(port(), "POST", "/api/v1/apps/" + a.id + "/identities", Console(),
                       R"({"email":"ids@example.com","password":"ids pass phrase"})");
  ASSERT_EQ(made.result_int(), 201) << made.body();
  const std::string user = Body(made).value("id", "");
  const std::string console = Console();

  // The target and body are functions of the id, so each route is sent once with a fresh UUID and
  // once with each malformed id, and the answers are compared.
  struct Route {
    std::string method;
    std::function<std::string(const std::string&)> target;
    std::string headers;
    std::function<std::string(const std::string&)> body;
    int status;  // what a missing row answers
  };
  // none sends an empty body; fixed ignores the id; path puts the id between a prefix and a
  // suffix; at keeps a fixed target and leaves the id to the body.
  const auto none = [](const std::string&) { return std::string(); };
  const auto fixed = [](std::string body) { return [body](const std::string&) { return body; }; };
  const auto path = [](std::string prefix, std::string suffix = "") {
    return [prefix, suffix](const std::string& id) { return prefix + id + suffix; };
  };
  const auto at = [](std::string target) {
    return [target](const std::string&) { return target; };
  };
  const std::string apps = "/api/v1/apps/";
  const std::string identities = apps + a.id + "/identities/";
  // The DELETE under the real app's /keys/ uses a key id, and a missing key there answers 204
  // rather than 404.
  const Route routes[] = {
      {"GET", path(apps), console, none, 404},
      {"PATCH", path(apps), console, fixed(R"({"webhook_url":""})"), 404},
      {"DELETE", path(apps), console, none, 404},
      {"POST", path(apps, "/keys"), console, fixed(R"({"label":"k"})"), 404},
      {"GET", path(apps, "/keys"), console, none, 404},
      {"DELETE", path(apps, "/keys/" + velmo::NewUUID()), console, none, 404},
      {"DELETE", path(apps + a.id + "/keys/"), console, none, 204},
      {"GET", path("/api/v1/realms/"), console, none, 404},
      {"PATCH", path("/api/v1/realms/"), console, fixed(R"({"registration_enabled":false})"), 404},
      {"DELETE", path("/api/v1/realms/"), console, none, 404},
      {"GET", path(apps, "/identities"), console, none, 404},
      {"POST", path(apps, "/identities"), console,
       fixed(R"({"email":"new@example.com","password":"new pass phrase"})"), 404},
      {"PATCH", path(identities), console, fixed(R"({"disabled":true})"), 404},
      {"DELETE", path(identities), console, none, 404},
      {"POST", path(identities, "/password"), console, fixed(R"({"password":"new pass phrase"})"),
       404},
      {"DELETE", path(identities, "/sessions"), console, none, 404},
      {"DELETE", path("/api/v1/sessions/"), console, none, 404},
      {"POST", at("/api/v1/register"), kJSON,
       [](const std::string& id) {
         // Registration into a realm that does not exist answers 403.
         return nlohmann::json{
             {"realm_id", id}, {"email", "new@example.com"}, {"password", "new pass phrase"}}
             .dump();
       },
       403},
      {"POST", at("/api/v1/login"), kJSON,
       [](const std::string& id) {
         // Login against an unknown realm answers 401, even with the real account's credentials.
         return nlohmann::json{
             {"realm_id", id}, {"email", "ids@example.com"}, {"password", "ids pass phrase"}}
             .dump();
       },
       401},
      {"POST", at("/api/v1/forgot-password"), kJSON,
       [](const std::string& id) {
         return nlohmann::json{{"app", id}, {"email", "ids@example.com"}}.dump();
       },
       400},
      {"GET",
       [](const std::string& id) {
         // No headers: the id goes in the query string of a GET.
         return "/authorize?app=" + id + "&redirect_uri=" + kEncodedRedirect + "&state=st";
       },
       "", none, 400},
  };
  // A word, a UUID whose last character is not hex, the same digits without hyphens, and a
  // percent-encoded quote and semicolon.
  const std::string malformed[] = {"nope", "0e000000-0000-4000-8000-00000000000g",
                                   "0e000000000040008000000000000001", "%27%3B"};
  for (const Route& route : routes) {
    // A new UUID per route gives the reference answer for a missing row.
    const std::string missing = velmo::NewUUID();
    SCOPED_TRACE(route.method + " " + route.target(missing));
    Response want =
        Send(port(), route.method, route.target(missing), route.headers, route.body(missing));
    // The reference must match the expected status first; otherwise comparing the malformed
    // answers with it would prove nothing.
    ASSERT_EQ(want.result_int(), route.status) << want.body();
    for (const std::string& id : malformed) {
      SCOPED_TRACE(id);
      Response got = Send(port(), route.method, route.target(id), route.headers, route.body(id));
      EXPECT_EQ(got.result_int(), want.result_int()) << got.body();
      // The bodies must match byte for byte, not just the status.
      EXPECT_EQ(got.body(), want.body());
    }
  }
  // The routes above used only unknown realms, so the real one still accepts registrations.
  EXPECT_EQ(Register(a.realm, "ids@example.com", "ids pass phrase").result_int(), 202)
      << "a realm that exists still takes registrations";
  EXPECT_EQ(Send(port(), "GET", apps + a.id, console).result_int(), 200);
  EXPECT_EQ(Emails(a.realm), std::vector<std::string>{"ids@example.com"});
}

// PATCH changes only the members present; an explicit empty list or text still clears.
TEST_F(InputE2E, PatchChangesOnlyTheMembersGiven) {
  const app a = NewApp();  // kRedirect registered
  const std::string console = Console();
  const std::string target = "/api/v1/apps/" + a.id;
  // Every step must answer 200; the parsed answer is returned so it can be checked.
  const auto patch = [&](const std::string& body) {
    Response res = Send(port(), "PATCH", target, console, body);
    EXPECT_EQ(res.result_int(), 200) << res.body();
    return Body(res);
  };
  const nlohmann::json kept_uris = nlohmann::json::array({kRedirect});
  // The steps run in order and each expectation rests on the state left by the one before: {} and
  // explicit nulls leave both members as they were, while "" and [] clear them.
  const struct {
    const char* body;
    nlohmann::json redirect_uris;
    std::string webhook_url;
  } steps[] = {
      {R"({"webhook_url":"https://hooks.example/in"})", kept_uris, "https://hooks.example/in"},
      {R"({})", kept_uris, "https://hooks.example/in"},
      {R"({"redirect_uris":["https://input.example/two"]})",
       nlohmann::json::array({"https://input.example/two"}), "https://hooks.example/in"},
      {R"({"redirect_uris":null,"webhook_url":null})",
       nlohmann::json::array({"https://input.example/two"}), "https://hooks.example/in"},
      {R"({"webhook_url":""})", nlohmann::json::array({"https://input.example/two"}), ""},
      {R"({"redirect_uris":[]})", nlohmann::json::array(), ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    const nlohmann::json answer = patch(step.body);
    EXPECT_EQ(answer["redirect_uris"], step.redirect_uris);
    // The "?" fallback makes a missing webhook_url fail even where "" is expected.
    EXPECT_EQ(answer.value("webhook_url", "?"), step.webhook_url);
    const nlohmann::json read = Body(Send(port(), "GET", target, console));
    // A GET right after must equal the PATCH answer, so the answer reflects what was stored.
    EXPECT_EQ(read, answer);
  }

  const std::string realm = "/api/v1/realms/" + a.realm;
  // The first body turns registration off; {} and null must then leave it off. The default true
  // makes a missing member fail.
  for (const char* body :
       {R"({"registration_enabled":false})", "{}", R"({"registration_enabled":null})"}) {
    SCOPED_TRACE(body);
    Response res = Send(port(), "PATCH", realm, console, body);
    ASSERT_EQ(res.result_int(), 200) << res.body();
    EXPECT_EQ(Body(res).value("registration_enabled", true), false);
  }
  EXPECT_EQ(Body(Send(port(), "GET", realm, console)).value("registration_enabled", true), false);
}

}  // namespace
