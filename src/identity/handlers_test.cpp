/*
 * Table-driven tests for the identity HTTP handlers. One fake implements every service interface
 * the handlers take. It records each call as a text line of the operation and its arguments, and
 * it answers with a stored identity or with a chosen failure. RunCase gives a handler a request
 * whose context holds the token's identity and the API key's app realm. It then checks the status,
 * the exact body, Content-Type, Retry-After, the single service call and the single error log
 * line. BodyLimit checks each route that reads a body, at kBodyLimit bytes and one byte more.
 */
#include "identity/handlers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "auth/guard_context.hpp"
#include "auth/recorder_test.hpp"
#include "servicekit/logs/capture.hpp"

namespace velmo::identity {
namespace {

using auth::testing::Recorder;

// RunCase records kID as the token's identity and kRealm as the app's realm. Expected calls and
// bodies contain both, so a handler passes only when it takes its subject from the context.
constexpr std::string_view kID = "99999999-9999-4999-8999-999999999999";
constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
// No handler maps this error to its own answer, so the cases expect 500 with a log line whose
// "error" field equals this text.
inline constexpr Error ErrDatabaseDown{"connection refused"};

Identity storedIdentity() {
  Identity stored;
  stored.id = std::string(kID);
  stored.realm_id = std::string(kRealm);
  stored.email = "a<b>&c@example.com";
  // Neither kAccount nor profileWith contains a password_hash member, so a handler that showed
  // this value would fail the exact body comparison.
  stored.password_hash = "$2a$10$secretsecretsecretsecretsecretsecretsecretsecretsecre";
  stored.email_verified = true;
  stored.full_name = "Ann";
  return stored;
}

// Answers every operation with `identity` or fails with `fail`; records each call with its
// arguments.
class fakeIdentities final : public Reader,
                             public Registrar,
                             public AppProfileReader,
                             public AppProfileWriter,
                             public SelfEraser,
                             public AppPasswordChanger,
                             public AppIdentityEraser {
 public:
  Result<Identity> Get(const Context&, std::string_view id) override {
    return answer("Get " + std::string(id));
  }
  Status Register(const Context&, std::string_view realm_id, std::string_view email,
                  std::string_view password) override {
    // Register answers with a status only, so the identity part of answer() is dropped.
    return answer(join("Register", {realm_id, email, password})).status();
  }
  Result<Identity> GetInRealm(const Context&, std::string_view realm_id,
                              std::string_view id) override {
    return answer(join("GetInRealm", {realm_id, id}));
  }
  Result<Identity> SetFullName(const Context&, std::string_view realm_id, std::string_view id,
                               std::string_view full_name) override {
    // The name is stored before answer() runs, so the returned profile carries it even when `fail`
    // is set. For example, "set trims" answers with full_name "Bea Lu".
    identity.full_name = full_name;
    return answer(join("SetFullName", {realm_id, id, full_name}));
  }
  Status EraseSelf(const Context&, std::string_view identity_id,
                   std::string_view current_password) override {
    return answer(join("EraseSelf", {identity_id, current_password})).status();
  }
  Status ChangePassword(const Context&, std::string_view realm_id, std::string_view identity_id,
                        std::string_view current_password, std::string_view new_password) override {
    return answer(join("ChangePassword", {realm_id, identity_id, current_password, new_password}))
        .status();
  }
  Status EraseUser(const Context&, std::string_view realm_id, std::string_view identity_id,
                   std::string_view current_password) override {
    return answer(join("EraseUser", {realm_id, identity_id, current_password})).status();
  }

  Identity identity = storedIdentity();
  Status fail;
  // One entry per call, in call order. RunCase expects either none or exactly one.
  std::vector<std::string> calls;

 private:
  static std::string join(std::string op, std::initializer_list<std::string_view> args) {
    // Each argument follows a single space, so spaces inside arguments stay visible. The raw email
    // " A@x " gives "Register <realm>  A@x  pw1", and an empty full_name gives a trailing space.
    for (std::string_view a : args) (op += ' ') += a;
    return op;
  }
  Result<Identity> answer(std::string call) {
    // The call is recorded before `fail` is checked, so failing calls still show up in `calls`.
    calls.push_back(std::move(call));
    if (!fail.ok()) return fail;
    return identity;
  }
};

// A JSON object of exactly `size` bytes: {"<key>":"xxx..."}.
std::string objectOfSize(std::string_view key, size_t size) {
  // The seven fixed bytes are {" (2), ":" (3) and "} (2). Key "other" at size 1024 gives 12 bytes
  // of overhead and 1012 x's. `size` must be at least the overhead, or the subtraction wraps.
  const size_t overhead = key.size() + 7;  // {"":""}
  return "{\"" + std::string(key) + "\":\"" + std::string(size - overhead, 'x') + "\"}";
}

// Counts copies, not bytes: repeat("é", 255) is 510 bytes but 255 code points.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

using Build = std::function<server::Handle(fakeIdentities&)>;
// Every builder hands the same fake to a handler, and the fake serves as whichever interface that
// handler takes.
const Build kRegister = [](fakeIdentities& f) { return RegisterHandler(f); };
const Build kMe = [](fakeIdentities& f) { return MeHandler(f); };
const Build kDeleteMe = [](fakeIdentities& f) { return DeleteMeHandler(f); };
const Build kGetProfile = [](fakeIdentities& f) { return SelfGetProfileHandler(f); };
const Build kSetProfile = [](fakeIdentities& f) { return SelfSetProfileHandler(f); };
const Build kChangePassword = [](fakeIdentities& f) { return SelfChangePasswordHandler(f); };
const Build kEraseAccount = [](fakeIdentities& f) { return SelfEraseAccountHandler(f); };

// The exact MeHandler answer: id and realm_id, escaped email, no full_name and no hash, with a
// trailing newline.
const std::string kAccount =
    "{\"id\":\"99999999-9999-4999-8999-999999999999\","
    "\"realm_id\":\"11111111-1111-4111-8111-111111111111\","
    "\"email\":\"a\\u003cb\\u003e\\u0026c@example.com\",\"email_verified\":true}\n";
// App-mode profiles name the id "user_id" and leave out realm_id. full_name is pasted in without
// escaping, so only names that JSON writes as they are (é included, as the cases show) fit here.
std::string profileWith(std::string_view full_name) {
  return "{\"user_id\":\"99999999-9999-4999-8999-999999999999\","
         "\"email\":\"a\\u003cb\\u003e\\u0026c@example.com\",\"email_verified\":true,"
         "\"full_name\":\"" +
         std::string(full_name) + "\"}\n";
}
std::string errorBody(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}\n";
}

struct Case {
  std::string name;
  Build handle;
  std::string body;
  // What the fake returns for every operation; OkStatus() lets it answer with the stored identity.
  Status fail;
  int status;
  std::string answer;       // exact body; empty for an answer without one
  std::string call;         // what reached the service; empty for nothing
  std::string log_message;  // empty: no log line
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  logs::LogCapture logs;
  fakeIdentities fake;
  fake.fail = c.fail;
  server::Request r;
  r.body = c.body;
  // The console routes read only this identity: "me" calls "Get <id>" with no realm.
  r.ctx = auth::withIdentity(r.ctx, std::string(kID), "family");
  // The app-mode routes combine this realm with the identity, which gives the "<realm> <id>"
  // subject in their expected calls.
  r.ctx = auth::WithAPIKeyApp(r.ctx, "app", std::string(kRealm));
  Recorder w;
  c.handle(fake)(w, r, {});

  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.body, c.answer);
  // Content-Type is checked both ways: application/json exactly when a body is expected, and
  // absent otherwise.
  EXPECT_EQ(w.headers.Get("Content-Type"), c.answer.empty() ? "" : "application/json");
  // Only 503 answers carry Retry-After "1". In these cases those are the ErrHashOverloaded ones.
  EXPECT_EQ(w.headers.Get("Retry-After"), c.status == 503 ? "1" : "");
  EXPECT_EQ(fake.calls, c.call.empty() ? std::vector<std::string>{} : std::vector{c.call});
  const auto lines = logs.Lines();
  if (c.log_message.empty()) {
    EXPECT_TRUE(lines.empty()) << logs.All();
    return;
  }
  // A logged failure produces exactly one line, at error level, whose "error" member is the fake's
  // failure text.
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["message"], c.log_message);
  EXPECT_EQ(line["error"], c.fail.text());
  // Whatever was sent, no password reaches the log.
  EXPECT_EQ(lines[0].find("pw"), std::string::npos) << lines[0];
}

// The 202 case also shows that unknown members such as "extra" are ignored and that the email
// reaches Register untrimmed. An absent, null or empty required member gets the "required"
// message, while a member of the wrong type gets "invalid request body".
TEST(IdentityHandlersTest, Register) {
  const std::string r = std::string(kRealm);
  const Case cases[] = {
      {"new or taken address", kRegister,
       R"({"realm_id":")" + r + R"(","email":" A@x ","password":"pw1","extra":[1]})", OkStatus(),
       202, "", "Register " + r + "  A@x  pw1", ""},
      {"missing password", kRegister, R"({"realm_id":"r","email":"a@x"})", OkStatus(), 400,
       errorBody("realm_id, email and password are required"), "", ""},
      {"null password", kRegister, R"({"realm_id":"r","email":"a@x","password":null})", OkStatus(),
       400, errorBody("realm_id, email and password are required"), "", ""},
      {"empty realm", kRegister, R"({"realm_id":"","email":"a@x","password":"pw1"})", OkStatus(),
       400, errorBody("realm_id, email and password are required"), "", ""},
      {"null body", kRegister, "null", OkStatus(), 400,
       errorBody("realm_id, email and password are required"), "", ""},
      {"not JSON", kRegister, "{\"realm_id\":", OkStatus(), 400, errorBody("invalid request body"),
       "", ""},
      {"empty body", kRegister, "", OkStatus(), 400, errorBody("invalid request body"), "", ""},
      {"array", kRegister, "[]", OkStatus(), 400, errorBody("invalid request body"), "", ""},
      {"password not text", kRegister, R"({"realm_id":"r","email":"a@x","password":12})",
       OkStatus(), 400, errorBody("invalid request body"), "", ""},
      {"registration off", kRegister, R"({"realm_id":"r","email":"a@x","password":"pw1"})",
       ErrRegistrationDisabled, 403, errorBody("registration is disabled for this realm"),
       "Register r a@x pw1", ""},
      {"no such realm", kRegister, R"({"realm_id":"r","email":"a@x","password":"pw1"})",
       ErrDatabaseDown, 500, errorBody("failed to register"), "Register r a@x pw1",
       "Failed to register identity"},
  };
  // Each case runs with a fresh fake and a fresh log capture, so no call or log line carries over.
  for (const Case& c : cases) RunCase(c);
}

// On the console routes, ErrNotFound is not a 404: reading gives 500 "failed to load profile" and
// erasing gives 500 "failed to erase account", both logged. ErrInvalidCredentials, ErrOwnsRealms
// and ErrHashOverloaded answer 403, 409 and 503 without a log line.
TEST(IdentityHandlersTest, ConsoleAccount) {
  const std::string id = std::string(kID);
  const Case cases[] = {
      {"me", kMe, "", OkStatus(), 200, kAccount, "Get " + id, ""},
      {"me not found", kMe, "", ErrNotFound, 500, errorBody("failed to load profile"), "Get " + id,
       "Failed to load identity"},
      {"me store failure", kMe, "", ErrDatabaseDown, 500, errorBody("failed to load profile"),
       "Get " + id, "Failed to load identity"},
      {"erase", kDeleteMe, R"({"current_password":"pw1"})", OkStatus(), 204, "",
       "EraseSelf " + id + " pw1", ""},
      {"erase without password", kDeleteMe, R"({"current_password":""})", OkStatus(), 400,
       errorBody("current_password is required"), "", ""},
      {"erase without body", kDeleteMe, "", OkStatus(), 400, errorBody("invalid request body"), "",
       ""},
      {"erase wrong password", kDeleteMe, R"({"current_password":"pw1"})", ErrInvalidCredentials,
       403, errorBody("current password is incorrect"), "EraseSelf " + id + " pw1", ""},
      {"erase owner of realms", kDeleteMe, R"({"current_password":"pw1"})", ErrOwnsRealms, 409,
       errorBody("account still owns one or more realms; tear them down first"),
       "EraseSelf " + id + " pw1", ""},
      {"erase vanished", kDeleteMe, R"({"current_password":"pw1"})", ErrNotFound, 500,
       errorBody("failed to erase account"), "EraseSelf " + id + " pw1", "Failed to erase account"},
      {"erase while hashing is overloaded", kDeleteMe, R"({"current_password":"pw1"})",
       ErrHashOverloaded, 503, errorBody("service overloaded"), "EraseSelf " + id + " pw1", ""},
  };
  for (const Case& c : cases) RunCase(c);
}

// The subject is the realm id, then the identity id, in the argument order GetInRealm and
// SetFullName take.
TEST(IdentityHandlersTest, AppModeProfile) {
  const std::string subject = std::string(kRealm) + " " + std::string(kID);
  // 255 letters of two bytes each, with blanks (ASCII, no-break and ideographic) around them.
  const std::string letters255 = repeat("é", 255);
  const Case cases[] = {
      {"read", kGetProfile, "", OkStatus(), 200, profileWith("Ann"), "GetInRealm " + subject, ""},
      {"read outside the realm", kGetProfile, "", ErrNotFound, 404, errorBody("user not found"),
       "GetInRealm " + subject, ""},
      {"read failure", kGetProfile, "", ErrDatabaseDown, 500, errorBody("failed to read profile"),
       "GetInRealm " + subject, "Failed to read self profile"},
      {"set trims", kSetProfile, R"({"full_name":" \tBea Lu\n "})", OkStatus(), 200,
       profileWith("Bea Lu"), "SetFullName " + subject + " Bea Lu", ""},
      {"set 255 letters", kSetProfile, "{\"full_name\":\" \u00a0" + letters255 + "\u3000 \"}",
       OkStatus(), 200, profileWith(letters255), "SetFullName " + subject + " " + letters255, ""},
      {"set 256 letters", kSetProfile, "{\"full_name\":\"" + repeat("é", 256) + "\"}", OkStatus(),
       400, errorBody("full_name must be at most 255 characters"), "", ""},
      {"set empty clears", kSetProfile, R"({"full_name":""})", OkStatus(), 200, profileWith(""),
       "SetFullName " + subject + " ", ""},
      {"set absent clears", kSetProfile, "{}", OkStatus(), 200, profileWith(""),
       "SetFullName " + subject + " ", ""},
      {"set not text", kSetProfile, R"({"full_name":true})", OkStatus(), 400,
       errorBody("invalid request body"), "", ""},
      {"set outside the realm", kSetProfile, R"({"full_name":"Bea"})", ErrNotFound, 404,
       errorBody("user not found"), "SetFullName " + subject + " Bea", ""},
      {"set failure", kSetProfile, R"({"full_name":"Bea"})", ErrDatabaseDown, 500,
       errorBody("failed to update profile"), "SetFullName " + subject + " Bea",
       "Failed to set self profile"},
  };
  for (const Case& c : cases) RunCase(c);
}

// On the app-mode erase route, ErrOwnsRealms has no answer of its own: it is a logged 500, unlike
// the console route's 409. Wrong password, outside the realm and overload answer 403, 404 and 503
// without logging.
TEST(IdentityHandlersTest, AppModePasswordAndErasure) {
  const std::string subject = std::string(kRealm) + " " + std::string(kID);
  const std::string change = R"({"current_password":"pw1","new_password":"new-pass-2"})";
  const std::string erase = R"({"current_password":"pw1"})";
  const Case cases[] = {
      {"change", kChangePassword, change, OkStatus(), 204, "",
       "ChangePassword " + subject + " pw1 new-pass-2", ""},
      {"change without new", kChangePassword, R"({"current_password":"pw1"})", OkStatus(), 400,
       errorBody("current_password and new_password are required"), "", ""},
      {"change without current", kChangePassword, R"({"new_password":"new-pass-2"})", OkStatus(),
       400, errorBody("current_password and new_password are required"), "", ""},
      {"change wrong password", kChangePassword, change, ErrInvalidCredentials, 403,
       errorBody("current password is incorrect"), "ChangePassword " + subject + " pw1 new-pass-2",
       ""},
      {"change outside the realm", kChangePassword, change, ErrNotFound, 404,
       errorBody("user not found"), "ChangePassword " + subject + " pw1 new-pass-2", ""},
      {"change failure", kChangePassword, change, ErrDatabaseDown, 500,
       errorBody("failed to change password"), "ChangePassword " + subject + " pw1 new-pass-2",
       "Failed to change self password"},
      {"erase", kEraseAccount, erase, OkStatus(), 204, "", "EraseUser " + subject + " pw1", ""},
      {"erase without password", kEraseAccount, "{}", OkStatus(), 400,
       errorBody("current_password is required"), "", ""},
      {"erase wrong password", kEraseAccount, erase, ErrInvalidCredentials, 403,
       errorBody("current password is incorrect"), "EraseUser " + subject + " pw1", ""},
      {"erase outside the realm", kEraseAccount, erase, ErrNotFound, 404,
       errorBody("user not found"), "EraseUser " + subject + " pw1", ""},
      {"erase owner of realms", kEraseAccount, erase, ErrOwnsRealms, 500,
       errorBody("failed to erase account"), "EraseUser " + subject + " pw1",
       "Failed to erase self account"},
      {"change while hashing is overloaded", kChangePassword, change, ErrHashOverloaded, 503,
       errorBody("service overloaded"), "ChangePassword " + subject + " pw1 new-pass-2", ""},
      {"erase while hashing is overloaded", kEraseAccount, erase, ErrHashOverloaded, 503,
       errorBody("service overloaded"), "EraseUser " + subject + " pw1", ""},
  };
  for (const Case& c : cases) RunCase(c);
}

// Every body is read through the same 1024-byte limit: an object of exactly that size decodes,
// one byte more does not.
TEST(IdentityHandlersTest, BodyLimit) {
  // status_at_limit is what a route answers once an at-limit body decodes. Register and change
  // password still answer 400 because members are missing. Set profile answers 200 because the
  // unknown key "other" is ignored and the name is cleared.
  const struct {
    std::string name;
    Build handle;
    std::string key;
    int status_at_limit;
  } routes[] = {
      {"register", kRegister, "realm_id", 400},  // decodes, then lacks the other members
      {"delete me", kDeleteMe, "current_password", 204},
      {"set profile", kSetProfile, "other", 200},
      {"change password", kChangePassword, "current_password", 400},
      {"erase account", kEraseAccount, "current_password", 204},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // One body exactly at the limit and one a byte over it. Only the second must be refused as
    // undecodable.
    for (size_t size : {kBodyLimit, kBodyLimit + 1}) {
      SCOPED_TRACE(size);
      fakeIdentities fake;
      server::Request r;
      r.body = objectOfSize(route.key, size);
      // Guards objectOfSize's arithmetic, so a size mismatch cannot pass as a limit result.
      ASSERT_EQ(r.body.size(), size);
      Recorder w;
      route.handle(fake)(w, r, {});
      if (size > kBodyLimit) {
        EXPECT_EQ(w.status, 400);
        EXPECT_EQ(w.body, errorBody("invalid request body"));
      } else {
        EXPECT_EQ(w.status, route.status_at_limit);
        // At the limit the body must decode, so the answer may be any other answer but never the
        // decode error.
        EXPECT_NE(w.body, errorBody("invalid request body"));
      }
    }
  }
}

}  // namespace
}  // namespace velmo::identity
