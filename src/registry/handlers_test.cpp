/*
 * Tests the registry handlers against fake services that record each call as a line of text and
 * answer with a fixed record or a preset failure status. Each test calls a handle as kOwner with a
 * body and path ids, then compares the status, the exact body text and the JSON content type. It
 * also checks what the fake recorded: which operations ran, and with which owner, id, label or
 * patch. Logs are captured to show which failures are logged and which are not. The cases cover
 * successful answers, error mapping, body decoding and the size limits.
 */
#include "registry/handlers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "auth/guard_context.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/server/router_testing.hpp"

namespace velmo::registry {
namespace {

using server::testing::Recorder;

// Fixed ids let the recorded call lines and the expected bodies be written as literals.
const std::string kOwner = "99999999-9999-4999-8999-999999999999";
const std::string kAppID = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kRealmID = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
// The 250 ms offset gives created_at a fractional second, which the answers show as .25 before the
// Z.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1)) +
                      std::chrono::milliseconds(250);

// A service error that no mapper knows, so it must fall through to each handler's 500.
inline constexpr Error ErrBroken{"connection refused"};

App sampleApp() {
  App app;
  app.id = kAppID;
  app.realm_id = kRealmID;
  app.owner_identity_id = kOwner;
  app.name = "<Shop>";
  app.created_at = kT0;
  return app;
}

// The exact text appResponse gives for sampleApp: no owner and no creation time, members in the
// builder's order, and the client type left at confidential.
constexpr std::string_view kSampleAppJSON =
    "{\"id\":\"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\","
    "\"realm_id\":\"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb\",\"name\":\"\\u003cShop\\u003e\","
    "\"redirect_uris\":[],\"webhook_url\":\"\",\"client_type\":\"confidential\","
    "\"require_pkce\":false}";

// Records every call; answers with `app` (or `apps`) unless `fail` is set.
class fakeApps final : public AppManager {
 public:
  // A set fail status wins over every answer; every created app comes with the same plaintext key.
  Result<CreatedApp> CreateApp(const Context&, std::string_view owner,
                               std::string_view name) override {
    record("CreateApp", owner, name);
    if (!fail.ok()) return fail;
    return CreatedApp{app, "vlm_sk_key"};
  }
  Result<App> GetApp(const Context&, std::string_view owner, std::string_view id) override {
    record("GetApp", owner, id);
    if (!fail.ok()) return fail;
    return app;
  }
  Result<std::vector<App>> ListApps(const Context&, std::string_view owner) override {
    record("ListApps", owner, "");
    if (!fail.ok()) return fail;
    return apps;
  }
  Result<App> UpdateApp(const Context&, std::string_view owner, std::string_view id,
                        const AppPatch& patch) override {
    // The patch is stored before the failure check, so tests can see what the handler decoded even
    // when the fake then refuses, as UpdateAppTest does with ErrNotFound.
    record("UpdateApp", owner, id);
    updated = patch;
    if (!fail.ok()) return fail;
    // Only the URI and webhook members are applied to the answer; the other patch members are
    // recorded but not reflected.
    App out = app;
    if (patch.redirect_uris) out.redirect_uris = *patch.redirect_uris;
    if (patch.webhook_url) out.webhook_url = *patch.webhook_url;
    return out;
  }
  Status DeleteApp(const Context&, std::string_view owner, std::string_view id) override {
    record("DeleteApp", owner, id);
    return fail;
  }

  // Each call becomes "op owner arg", so tests can compare whole call lists; ListApps records an
  // empty argument.
  void record(std::string_view op, std::string_view owner, std::string_view arg) {
    calls.push_back(std::string(op) + " " + std::string(owner) + " " + std::string(arg));
  }

  App app = sampleApp();
  // Returned by ListApps; empty unless a test fills it.
  std::vector<App> apps;
  Status fail;
  std::vector<std::string> calls;
  AppPatch updated;
};

class fakeRealms final : public RealmManager {
 public:
  Result<std::vector<Realm>> ListRealms(const Context&, std::string_view owner) override {
    calls.push_back("ListRealms " + std::string(owner));
    if (!fail.ok()) return fail;
    return realms;
  }
  Result<Realm> GetRealm(const Context&, std::string_view owner, std::string_view id) override {
    calls.push_back("GetRealm " + std::string(owner) + " " + std::string(id));
    if (!fail.ok()) return fail;
    return realm;
  }
  Result<Realm> UpdateRealm(const Context&, std::string_view owner, std::string_view id,
                            const RealmPatch& patch) override {
    // An absent registration_enabled shows as -, and a name appears in brackets so its surrounding
    // spaces stay visible.
    calls.push_back("UpdateRealm " + std::string(owner) + " " + std::string(id) +
                    (!patch.registration_enabled   ? " -"
                     : *patch.registration_enabled ? " true"
                                                   : " false") +
                    (patch.name ? " [" + *patch.name + "]" : ""));
    if (!fail.ok()) return fail;
    Realm out = realm;
    if (patch.registration_enabled) out.registration_enabled = *patch.registration_enabled;
    return out;
  }
  Status DeleteRealm(const Context&, std::string_view owner, std::string_view id) override {
    calls.push_back("DeleteRealm " + std::string(owner) + " " + std::string(id));
    return fail;
  }

  Realm realm{kRealmID, "Shop & Co", kOwner, true, 2, kT0};
  std::vector<Realm> realms;
  Status fail;
  std::vector<std::string> calls;
};

const std::string kKeyID = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
constexpr std::string_view kSampleKeyJSON =
    "{\"id\":\"cccccccc-cccc-4ccc-8ccc-cccccccccccc\",\"label\":\"\\u003cci\\u003e\","
    "\"created_at\":\"2026-05-01T00:00:00.25Z\"}";

// Records every call; answers with `key` (or `keys`) unless `fail` is set.
class fakeKeys final : public KeyManager {
 public:
  Result<CreatedKey> CreateKey(const Context&, std::string_view owner, std::string_view app,
                               std::string_view label) override {
    calls.push_back("CreateKey " + std::string(owner) + " " + std::string(app) + " [" +
                    std::string(label) + "]");
    if (!fail.ok()) return fail;
    // Every created key answers with the same plaintext, so the expected body can end with it.
    return CreatedKey{key, "vlm_sk_new"};
  }
  Result<std::vector<APIKey>> ListKeys(const Context&, std::string_view owner,
                                       std::string_view app) override {
    calls.push_back("ListKeys " + std::string(owner) + " " + std::string(app));
    if (!fail.ok()) return fail;
    return keys;
  }
  Status RevokeKey(const Context&, std::string_view owner, std::string_view app,
                   std::string_view key_id) override {
    calls.push_back("RevokeKey " + std::string(owner) + " " + std::string(app) + " " +
                    std::string(key_id));
    return fail;
  }

  // The label holds angle brackets for the same escaping check as sampleApp's name.
  APIKey key{kKeyID, kAppID, "<ci>", kT0};
  std::vector<APIKey> keys;
  Status fail;
  std::vector<std::string> calls;
};

// Calls `handle` as the signed-in owner with `body`, the path id kAppID (or kRealmID) and, for
// the key routes, the key id.
Recorder call(const server::Handle& handle, std::string_view body, const std::string& id,
              const std::string& key_id = "") {
  // The owner is set only in the context, the place the handlers read it from; nothing in the body
  // or path names it.
  server::Request r;
  r.body = std::string(body);
  r.ctx = auth::withIdentity(r.ctx, kOwner, "family");
  Recorder w;
  server::Params params = {{"id", id}};
  // keyId is bound only when given, so the app and realm routes see only id.
  if (!key_id.empty()) params.push_back({"keyId", key_id});
  handle(w, r, params);
  return w;
}

void expectAnswer(const Recorder& w, int status, std::string_view body) {
  EXPECT_EQ(w.status, status);
  EXPECT_EQ(w.body, body);
  // A 204 has an empty body and is not checked for a content type.
  if (!body.empty()) {
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  }
}

// The key routes on the app kAppID and the key kKeyID.
Recorder callKey(const server::Handle& handle, std::string_view body) {
  return call(handle, body, kAppID, kKeyID);
}

TEST(CreateAppTest, AnswersTheAppWithItsKeyOnce) {
  logs::LogCapture logs;
  fakeApps apps;
  // A name of three spaces passes the handler's empty check and reaches the service, and the extra
  // member is ignored. The expected body is the sample app with its closing brace removed and
  // api_key appended last.
  Recorder w = call(CreateAppHandler(apps), "{\"name\":\"   \",\"extra\":1}", "");
  expectAnswer(w, 201,
               std::string(kSampleAppJSON.substr(0, kSampleAppJSON.size() - 1)) +
                   ",\"api_key\":\"vlm_sk_key\"}\n");
  // Four spaces: one separator followed by the three-space name.
  EXPECT_EQ(apps.calls, std::vector<std::string>{"CreateApp " + kOwner + "    "});
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(CreateAppTest, RefusesBodiesWithoutAName) {
  // The x's alone fill kCreateAppBodyLimit bytes, so the wrapper pushes the body past the limit.
  const std::string long_name = "{\"name\":\"" + std::string(kCreateAppBodyLimit, 'x') + "\"}";
  // Each of these fails to decode or lacks a non-empty string name, and all of them share one 400
  // text without calling the service.
  const std::string_view bodies[] = {
      "{\"name\":\"\"}", "{}",         "null", "\"name\"",           "{\"name\":5}",
      "{\"name\":null}", "{\"name\":", "",     "[{\"name\":\"a\"}]", long_name,
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    fakeApps apps;
    expectAnswer(call(CreateAppHandler(apps), body, ""), 400, "{\"error\":\"name is required\"}\n");
    EXPECT_TRUE(apps.calls.empty());
  }
}

TEST(CreateAppTest, ServiceFailureIsLogged) {
  logs::LogCapture logs;
  fakeApps apps;
  apps.fail = ErrBroken;
  expectAnswer(call(CreateAppHandler(apps), "{\"name\":\"a\"}", ""), 500,
               "{\"error\":\"failed to create app\"}\n");
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"Failed to create app"});
  // The log entry carries the service's error text, not just the message.
  EXPECT_NE(logs.All().find("connection refused"), std::string::npos);
}

// The service's name rules answer 400 or 409 with their own text, and nothing is logged.
TEST(CreateAppTest, NameRulesAnswerWithTheirText) {
  const struct {
    const Error* error;
    int status;
    std::string body;
  } cases[] = {
      {&ErrNameRequired, 400, "{\"error\":\"name is required\"}\n"},
      {&ErrNameTooLong, 400, "{\"error\":\"name must be at most 100 characters\"}\n"},
      {&ErrNameTaken, 409, "{\"error\":\"app name already in use\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error->text);
    logs::LogCapture logs;
    fakeApps apps;
    // Wrapping checks that the mapping goes by error identity, not by the status text.
    apps.fail = Status(*c.error).Wrap("create");
    expectAnswer(call(CreateAppHandler(apps), "{\"name\":\"Shop\"}", ""), c.status, c.body);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST(ListAppsTest, Answers) {
  fakeApps apps;
  expectAnswer(call(ListAppsHandler(apps), "", ""), 200, "[]\n");

  App second = sampleApp();
  second.redirect_uris = {"https://a.example/cb"};
  second.webhook_url = "https://hooks.example";
  second.client_type = "public";
  second.require_pkce = true;
  apps.apps = {sampleApp(), second};
  // The second app has every optional member filled; the answer keeps the order the service gave.
  expectAnswer(call(ListAppsHandler(apps), "", ""), 200,
               "[" + std::string(kSampleAppJSON) +
                   ",{\"id\":\"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa\","
                   "\"realm_id\":\"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb\","
                   "\"name\":\"\\u003cShop\\u003e\",\"redirect_uris\":[\"https://a.example/cb\"],"
                   "\"webhook_url\":\"https://hooks.example\",\"client_type\":\"public\","
                   "\"require_pkce\":true}]\n");

  logs::LogCapture logs;
  apps.fail = ErrBroken;
  expectAnswer(call(ListAppsHandler(apps), "", ""), 500, "{\"error\":\"failed to list apps\"}\n");
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"Failed to list apps"});
}

TEST(AppHandlersTest, ErrorsMapToStatuses) {
  const struct {
    const char* name;
    Status fail;
    int status;
    std::string body;
  } cases[] = {
      {"ok", OkStatus(), 0, ""},
      {"not found", Status(ErrNotFound).Wrap("lookup"), 404, "{\"error\":\"app not found\"}\n"},
      {"bad redirect", ErrInvalidRedirectURI, 400,
       "{\"error\":\"redirect_uri must be an absolute http(s) URL\"}\n"},
      {"bad client type", ErrInvalidClientType, 400,
       "{\"error\":\"client_type must be \\\"confidential\\\" or \\\"public\\\"\"}\n"},
      {"blank name", ErrNameRequired, 400, "{\"error\":\"name is required\"}\n"},
      {"long name", ErrNameTooLong, 400, "{\"error\":\"name must be at most 100 characters\"}\n"},
      {"name taken", ErrNameTaken, 409, "{\"error\":\"app name already in use\"}\n"},
      {"other", ErrBroken, 500, "{\"error\":\"internal error\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    fakeApps apps;
    apps.fail = c.fail;
    const struct {
      server::Handle handle;
      std::string_view body;
      int ok_status;
      std::string ok_body;
    } routes[] = {
        {GetAppHandler(apps), "", 200, std::string(kSampleAppJSON) + "\n"},
        {UpdateAppHandler(apps), "{}", 200, std::string(kSampleAppJSON) + "\n"},
        {DeleteAppHandler(apps), "", 204, ""},
    };
    // The body {} is an empty patch, so UpdateApp returns the sample app unchanged. Each route
    // calls the service once, also when it fails.
    for (const auto& route : routes) {
      Recorder w = call(route.handle, route.body, kAppID);
      if (c.fail.ok()) {
        expectAnswer(w, route.ok_status, route.ok_body);
      } else {
        expectAnswer(w, c.status, c.body);
      }
    }
    EXPECT_EQ(apps.calls, (std::vector<std::string>{"GetApp " + kOwner + " " + kAppID,
                                                    "UpdateApp " + kOwner + " " + kAppID,
                                                    "DeleteApp " + kOwner + " " + kAppID}));
    // No mapped error is logged, not even the catch-all 500.
    EXPECT_TRUE(logs.Lines().empty());
  }
}

TEST(UpdateAppTest, Bodies) {
  // The x's alone reach the limit, so the wrapped body is over it.
  const std::string too_long =
      "{\"webhook_url\":\"" + std::string(kUpdateAppBodyLimit, 'x') + "\"}";
  using uris = std::vector<std::string>;
  const struct {
    std::string_view body;
    bool refused;  // answered 400 before the service
    std::optional<uris> redirect_uris;
    std::optional<std::string> webhook;
    std::optional<std::string> client_type = std::nullopt;
    std::optional<bool> pkce = std::nullopt;
    std::optional<std::string> name = std::nullopt;
  } cases[] = {
      // Absent and null members are left out of the patch, so they keep their value.
      {"{}", false, std::nullopt, std::nullopt},
      {"null", false, std::nullopt, std::nullopt},
      {"{\"redirect_uris\":null,\"webhook_url\":null}", false, std::nullopt, std::nullopt},
      {"{\"webhook_url\":\"https://h\"}", false, std::nullopt, "https://h"},
      {"{\"redirect_uris\":[\"https://a.example/cb\"]}", false, uris{"https://a.example/cb"},
       std::nullopt},
      // Present but empty members clear.
      {"{\"redirect_uris\":[],\"webhook_url\":\"\"}", false, uris{}, ""},
      // The service judges the type's value.
      {"{\"client_type\":\"public\",\"require_pkce\":true}", false, std::nullopt, std::nullopt,
       "public", true},
      {"{\"require_pkce\":false,\"client_type\":null}", false, std::nullopt, std::nullopt,
       std::nullopt, false},
      {"{\"client_type\":\"spa\"}", false, std::nullopt, std::nullopt, "spa"},
      // The service cleans and judges the name.
      {"{\"name\":\" Shop \",\"webhook_url\":null}", false, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, " Shop "},
      {"{\"name\":\"\"}", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"{\"name\":7}", true, std::nullopt, std::nullopt},
      {"{\"name\":[\"Shop\"]}", true, std::nullopt, std::nullopt},
      {"{\"require_pkce\":\"true\"}", true, std::nullopt, std::nullopt},
      {"{\"require_pkce\":1}", true, std::nullopt, std::nullopt},
      {"{\"client_type\":true}", true, std::nullopt, std::nullopt},
      {"{\"redirect_uris\":[\"https://a.example/cb\",\"HTTP://b\"],\"webhook_url\":\"https://h\"}",
       false, uris{"https://a.example/cb", "HTTP://b"}, "https://h"},
      {"{\"redirect_uris\":\"https://a.example\"}", true, std::nullopt, std::nullopt},
      {"{\"redirect_uris\":[1]}", true, std::nullopt, std::nullopt},
      {"{\"webhook_url\":false}", true, std::nullopt, std::nullopt},
      {"{\"redirect_uris\":[", true, std::nullopt, std::nullopt},
      {"[]", true, std::nullopt, std::nullopt},
      {too_long, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    fakeApps apps;
    // Someone else's app: a bad body must still be answered 400, not 404.
    apps.fail = ErrNotFound;
    Recorder w = call(UpdateAppHandler(apps), c.body, kAppID);
    // Refused bodies get the generic 400 and no call. Accepted ones reach the fake, which stores
    // the patch and then answers not found.
    if (c.refused) {
      expectAnswer(w, 400, "{\"error\":\"invalid request body\"}\n");
      EXPECT_TRUE(apps.calls.empty());
      continue;
    }
    expectAnswer(w, 404, "{\"error\":\"app not found\"}\n");
    // Absent and null members stay nullopt, and present ones carry the value as sent, untrimmed
    // and unjudged.
    EXPECT_EQ(apps.updated.redirect_uris, c.redirect_uris);
    EXPECT_EQ(apps.updated.webhook_url, c.webhook);
    EXPECT_EQ(apps.updated.client_type, c.client_type);
    EXPECT_EQ(apps.updated.require_pkce, c.pkce);
    EXPECT_EQ(apps.updated.name, c.name);
  }
}

constexpr std::string_view kRealmJSON =
    "{\"id\":\"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb\",\"name\":\"Shop \\u0026 Co\","
    "\"registration_enabled\":true,\"app_count\":2,\"created_at\":\"2026-05-01T00:00:00.25Z\"}";

TEST(RealmHandlersTest, Listing) {
  logs::LogCapture logs;
  fakeRealms realms;
  expectAnswer(call(ListRealmsHandler(realms), "", ""), 200, "[]\n");
  realms.realms = {realms.realm};
  expectAnswer(call(ListRealmsHandler(realms), "", ""), 200, "[" + std::string(kRealmJSON) + "]\n");
  realms.fail = ErrBroken;
  expectAnswer(call(ListRealmsHandler(realms), "", ""), 500,
               "{\"error\":\"failed to list realms\"}\n");
  // Realm listing failures, unlike app listing failures, leave no log line.
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(RealmHandlersTest, ErrorsMapToStatuses) {
  const struct {
    const char* name;
    Status fail;
    int status;
    std::string body;
  } cases[] = {
      {"not found", ErrNotFound, 404, "{\"error\":\"realm not found\"}\n"},
      {"not empty", ErrRealmNotEmpty, 409, "{\"error\":\"realm still has apps\"}\n"},
      {"blank name", ErrNameRequired, 400, "{\"error\":\"name is required\"}\n"},
      {"long name", ErrNameTooLong, 400, "{\"error\":\"name must be at most 100 characters\"}\n"},
      {"other", ErrBroken, 500, "{\"error\":\"internal error\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    fakeRealms realms;
    realms.fail = c.fail;
    expectAnswer(call(GetRealmHandler(realms), "", kRealmID), c.status, c.body);
    // A valid body, so the patch route reaches the service and shows the mapped error.
    expectAnswer(call(PatchRealmHandler(realms), "{\"registration_enabled\":true}", kRealmID),
                 c.status, c.body);
    expectAnswer(call(DeleteRealmHandler(realms), "", kRealmID), c.status, c.body);
    EXPECT_TRUE(logs.Lines().empty());
  }

  // A fresh fake with no failure shows the success answers and that the owner and path id reach
  // the service.
  fakeRealms realms;
  expectAnswer(call(GetRealmHandler(realms), "", kRealmID), 200, std::string(kRealmJSON) + "\n");
  expectAnswer(call(DeleteRealmHandler(realms), "", kRealmID), 204, "");
  EXPECT_EQ(realms.calls, (std::vector<std::string>{"GetRealm " + kOwner + " " + kRealmID,
                                                    "DeleteRealm " + kOwner + " " + kRealmID}));
}

TEST(PatchRealmTest, Bodies) {
  fakeRealms realms;
  Recorder w = call(PatchRealmHandler(realms), "{\"registration_enabled\":false}", kRealmID);
  std::string want(kRealmJSON);
  // The first true in kRealmJSON is registration_enabled, so the replacement gives the realm after
  // the patch.
  want.replace(want.find("true"), 4, "false");
  expectAnswer(w, 200, want + "\n");
  EXPECT_EQ(realms.calls,
            std::vector<std::string>{"UpdateRealm " + kOwner + " " + kRealmID + " false"});

  // Absent or null members are left out of the patch: the realm comes back unchanged.
  for (std::string_view body : {"{}", "null", "{\"registration_enabled\":null,\"name\":null}"}) {
    SCOPED_TRACE(body);
    fakeRealms kept;
    expectAnswer(call(PatchRealmHandler(kept), body, kRealmID), 200,
                 std::string(kRealmJSON) + "\n");
    // Each of these bodies reaches the service with nothing set.
    EXPECT_EQ(kept.calls,
              std::vector<std::string>{"UpdateRealm " + kOwner + " " + kRealmID + " -"});
  }

  // Valid except for its size: the padding alone is as long as the limit.
  const std::string too_long =
      "{\"registration_enabled\":true,\"pad\":\"" + std::string(kPatchRealmBodyLimit, 'x') + "\"}";
  // A name reaches the service as given; it cleans and judges it.
  fakeRealms renamed;
  // The fake does not apply names, so the answer is the unchanged realm, and the call line shows
  // the spaces kept.
  expectAnswer(call(PatchRealmHandler(renamed), "{\"name\":\" Shop \"}", kRealmID), 200,
               std::string(kRealmJSON) + "\n");
  EXPECT_EQ(renamed.calls,
            std::vector<std::string>{"UpdateRealm " + kOwner + " " + kRealmID + " - [ Shop ]"});

  const std::string_view refused[] = {
      "{\"name\":false}",
      "{\"registration_enabled\":\"true\"}",
      "{\"registration_enabled\":1}",
      "{\"registration_enabled\":tru",
      too_long,
  };
  for (std::string_view body : refused) {
    SCOPED_TRACE(body.substr(0, 60));
    fakeRealms untouched;
    // The fake would answer not found, so a 400 here shows the body is judged before the service
    // is called.
    untouched.fail = ErrNotFound;
    expectAnswer(call(PatchRealmHandler(untouched), body, kRealmID), 400,
                 "{\"error\":\"registration_enabled is required\"}\n");
    EXPECT_TRUE(untouched.calls.empty());
  }
}

TEST(KeyHandlersTest, SuccessAnswers) {
  fakeKeys keys;
  // The extra member is ignored and the label is passed with its spaces.
  expectAnswer(callKey(CreateKeyHandler(keys), "{\"label\":\" <ci> \",\"other\":[1]}"), 201,
               std::string(kSampleKeyJSON.substr(0, kSampleKeyJSON.size() - 1)) +
                   ",\"api_key\":\"vlm_sk_new\"}\n");
  expectAnswer(callKey(ListKeysHandler(keys), ""), 200, "[]\n");
  // The same key twice: the listing keeps duplicates and order.
  keys.keys = {keys.key, keys.key};
  expectAnswer(callKey(ListKeysHandler(keys), ""), 200,
               "[" + std::string(kSampleKeyJSON) + "," + std::string(kSampleKeyJSON) + "]\n");
  expectAnswer(callKey(RevokeKeyHandler(keys), ""), 204, "");
  // The label goes to the service as sent; trimming is the service's.
  EXPECT_EQ(keys.calls, (std::vector<std::string>{
                            "CreateKey " + kOwner + " " + kAppID + " [ <ci> ]",
                            "ListKeys " + kOwner + " " + kAppID,
                            "ListKeys " + kOwner + " " + kAppID,
                            "RevokeKey " + kOwner + " " + kAppID + " " + kKeyID,
                        }));
}

TEST(KeyHandlersTest, CreateKeyBodies) {
  const std::string too_long = "{\"label\":\"" + std::string(kCreateKeyBodyLimit, 'x') + "\"}";
  const struct {
    std::string body;
    bool reaches_service;  // with an empty label
  } cases[] = {
      {"{}", true},
      {"null", true},
      {"{\"label\":null}", true},
      {"{\"label\":\"\"}", true},
      {"", false},
      {"{\"label\":", false},
      {"\"label\"", false},
      {"[]", false},
      {"{\"label\":7}", false},
      {too_long, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    fakeKeys keys;
    // This service refuses every label, so a body that reaches it comes back as "label is
    // required" with an empty label recorded.
    keys.fail = ErrLabelRequired;
    Recorder w = callKey(CreateKeyHandler(keys), c.body);
    if (c.reaches_service) {
      expectAnswer(w, 400, "{\"error\":\"label is required\"}\n");
      EXPECT_EQ(keys.calls, std::vector<std::string>{"CreateKey " + kOwner + " " + kAppID + " []"});
    } else {
      expectAnswer(w, 400, "{\"error\":\"invalid request body\"}\n");
      EXPECT_TRUE(keys.calls.empty());
    }
  }
}

TEST(KeyHandlersTest, ErrorsMapToStatuses) {
  const struct {
    const char* name;
    Status fail;
    int status;
    std::string body;
  } cases[] = {
      {"label", ErrLabelRequired, 400, "{\"error\":\"label is required\"}\n"},
      {"limit", ErrKeyLimitReached, 409, "{\"error\":\"api key limit reached\"}\n"},
      {"not found", Status(ErrNotFound).Wrap("owner check"), 404,
       "{\"error\":\"app not found\"}\n"},
      {"other", ErrBroken, 500, "{\"error\":\"internal error\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    fakeKeys keys;
    keys.fail = c.fail;
    for (const server::Handle& handle :
         {CreateKeyHandler(keys), ListKeysHandler(keys), RevokeKeyHandler(keys)}) {
      // One body with a valid label serves all three handlers; the list and revoke handlers never
      // read it.
      expectAnswer(callKey(handle, "{\"label\":\"ci\"}"), c.status, c.body);
    }
    // Each handler calls the service once before its error is mapped.
    EXPECT_EQ(keys.calls.size(), 3u);
    EXPECT_TRUE(logs.Lines().empty());
  }
}

}  // namespace
}  // namespace velmo::registry
