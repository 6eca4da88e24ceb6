/*
 * Exercises the session list and revoke handlers against a recording fake store, with requests
 * built as the sessions guard would leave them: an identity and its current family in the context,
 * plus an API-key app in app mode. Each test checks the status, body and headers the handler
 * writes, then the exact store calls it made (operation, identity, family, app filter), and
 * whether anything was logged. The fixture's log capture lets success paths assert that nothing
 * was logged.
 */
#include "session/session_api.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "auth/guard_context.hpp"
#include "auth/recorder_test.hpp"
#include "servicekit/logs/capture.hpp"

namespace velmo::session {
namespace {

using auth::testing::Recorder;

// Every request carries kIdentity with kCurrent as its current family; kOther is a second family
// of the same identity, and kApp in kRealm is the API-key app of app-mode requests.
constexpr std::string_view kIdentity = "99999999-9999-4999-8999-999999999999";
constexpr std::string_view kCurrent = "c0000000-0000-4000-8000-000000000001";
constexpr std::string_view kOther = "c0000000-0000-4000-8000-000000000002";
constexpr std::string_view kApp = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
// The Set-Cookie value expected only when a console caller ends its own current family: an empty
// refresh_token on the refresh path with Max-Age=0.
constexpr std::string_view kClearCookie =
    "refresh_token=; Path=/api/v1/refresh; Max-Age=0; HttpOnly; Secure; SameSite=Strict";

// Records every call; answers with `sessions` and `deleted`, or fails with `fail` when set.
class fakeSessionStore final : public SessionStore {
 public:
  // One recorded store call; family holds the family to delete or, for "delete others", the family
  // to keep, and stays empty for list and delete all.
  struct Call {
    std::string op, identity, family;
    std::optional<std::string> app;
  };

  Result<std::vector<Session>> ListByIdentity(const Context&, const std::string& identity_id,
                                              const std::optional<std::string>& app_id) override {
    calls.push_back({"list", identity_id, "", app_id});
    // List and DeleteByFamily return `fail` only when it is not OK; DeleteOthers and
    // DeleteAllByIdentity return it as their result, so the default OK status makes them succeed.
    if (!fail.ok()) return fail;
    return sessions;
  }
  Result<int64_t> DeleteByFamily(const Context&, const std::string& identity_id,
                                 const std::string& family_id,
                                 const std::optional<std::string>& app_id) override {
    calls.push_back({"delete", identity_id, family_id, app_id});
    if (!fail.ok()) return fail;
    return deleted;
  }
  Status DeleteOthers(const Context&, const std::string& identity_id,
                      const std::string& keep_family_id,
                      const std::optional<std::string>& app_id) override {
    calls.push_back({"delete others", identity_id, keep_family_id, app_id});
    return fail;
  }
  Status DeleteAllByIdentity(const Context&, const std::string& identity_id) override {
    calls.push_back({"delete all", identity_id, "", std::nullopt});
    return fail;
  }

  std::vector<Session> sessions;
  // The row count DeleteByFamily reports; the revoke table expects 204 for 1 and 2 and 404 for 0.
  int64_t deleted = 1;
  Status fail;
  std::vector<Call> calls;
};

// Midnight of `day` plus `offset`, so created_at values can carry fractional seconds.
TimePoint at(std::chrono::sys_days day, std::chrono::microseconds offset) {
  return TimePoint(day) + offset;
}

class SessionAPITest : public ::testing::Test {
 protected:
  // store_ is declared before service_, so the store exists when the service is built over it.
  SessionAPITest() : service_(store_) {}

  // A request as the sessions guard leaves it: console, or app mode when `app_mode`.
  static server::Request request(bool app_mode, std::string query = "") {
    server::Request r;
    r.raw_query = std::move(query);
    r.ctx = auth::withIdentity(r.ctx, std::string(kIdentity), std::string(kCurrent));
    // The API-key app on top of the identity is what makes the handlers pass kApp as the store's
    // app filter.
    if (app_mode) r.ctx = auth::WithAPIKeyApp(r.ctx, std::string(kApp), std::string(kRealm));
    return r;
  }

  static Recorder serve(const server::Handle& h, server::Request r,
                        const server::Params& params = {}) {
    Recorder w;
    h(w, r, params);
    return w;
  }

  logs::LogCapture logs_;
  fakeSessionStore store_;
  SessionService service_;
};

TEST_F(SessionAPITest, ListAnswersTheSessionsWithTheCurrentOneMarked) {
  using namespace std::chrono;
  const sys_days day = year{2026} / 3 / 1;
  // kOther is the newer session and stays first, as the store returned it.
  store_.sessions = {
      {std::string(kOther), "agent <b> & co", "203.0.113.7", at(day, 1500ms)},
      {std::string(kCurrent), std::nullopt, std::nullopt, at(day, 0ms)},
  };
  Recorder w = serve(ListSessionsHandler(service_), request(false));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "[{\"family_id\":\"c0000000-0000-4000-8000-000000000002\","
            "\"user_agent\":\"agent \\u003cb\\u003e \\u0026 co\",\"ip\":\"203.0.113.7\","
            "\"created_at\":\"2026-03-01T00:00:01.5Z\",\"current\":false},"
            "{\"family_id\":\"c0000000-0000-4000-8000-000000000001\",\"user_agent\":null,"
            "\"ip\":null,\"created_at\":\"2026-03-01T00:00:00Z\",\"current\":true}]\n");
  ASSERT_EQ(store_.calls.size(), 1u);
  EXPECT_EQ(store_.calls[0].identity, kIdentity);
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(SessionAPITest, ListFilterAndEmptyAnswer) {
  struct Case {
    std::string name;
    bool app_mode;
    std::string query;
    std::optional<std::string> filter;
  };
  // App mode without app_id still filters by its own app; an empty app_id is no filter; a console
  // caller may name any app.
  const Case cases[] = {
      {"console, no filter", false, "", std::nullopt},
      {"app mode lists its own app's families only", true, "", std::string(kApp)},
      {"empty app_id is no filter", false, "app_id=", std::nullopt},
      {"console with a filter", false, "app_id=" + std::string(kApp), std::string(kApp)},
      {"app mode naming its own app", true, "app_id=" + std::string(kApp), std::string(kApp)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.calls.clear();
    Recorder w = serve(ListSessionsHandler(service_), request(c.app_mode, c.query));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "[]\n");
    ASSERT_EQ(store_.calls.size(), 1u);
    EXPECT_EQ(store_.calls[0].app, c.filter);
  }
  // An app asking for another app's sessions finds none, and the store is not asked.
  store_.calls.clear();
  store_.sessions = {{std::string(kOther), std::nullopt, std::nullopt, TimePoint{}}};
  // app_id=other differs from the caller's kApp, so the handler answers [] itself even though the
  // store holds a session.
  Recorder w = serve(ListSessionsHandler(service_), request(true, "x=1&app_id=other"));
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "[]\n");
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(SessionAPITest, RevokeSessionAnswers) {
  struct Case {
    std::string name;
    bool app_mode;
    std::string family;
    int64_t deleted;
    int status;
    std::string body;
    bool store_called;
    bool clears_cookie;
  };
  // Only a console caller ending its own current family with a positive count gets the cleared
  // cookie; app mode ending the current family does not. Ids that are not exact UUIDs, including
  // one with an extra character, get 404 without a store call.
  const Case cases[] = {
      {"console ends its current session", false, std::string(kCurrent), 2, 204, "", true, true},
      {"console ends another session", false, std::string(kOther), 1, 204, "", true, false},
      {"app mode ends the current session", true, std::string(kCurrent), 1, 204, "", true, false},
      {"no such session", false, std::string(kOther), 0, 404, "{\"error\":\"session not found\"}\n",
       true, false},
      {"the current family already gone", false, std::string(kCurrent), 0, 404,
       "{\"error\":\"session not found\"}\n", true, false},
      {"not a UUID", false, "not-a-uuid", 1, 404, "{\"error\":\"session not found\"}\n", false,
       false},
      {"a UUID with a tail", false, std::string(kOther) + "0", 1, 404,
       "{\"error\":\"session not found\"}\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.calls.clear();
    store_.deleted = c.deleted;
    Recorder w =
        serve(RevokeSessionHandler(service_), request(c.app_mode), {{"familyId", c.family}});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // Neither the 204 answers nor the 404 error bodies carry a Content-Type header.
    EXPECT_FALSE(w.headers.Has("Content-Type"));
    const auto cookies = w.headers.Values("Set-Cookie");
    if (c.clears_cookie) {
      ASSERT_EQ(cookies.size(), 1u);
      EXPECT_EQ(cookies[0], kClearCookie);
    } else {
      EXPECT_TRUE(cookies.empty());
    }
    if (c.store_called) {
      ASSERT_EQ(store_.calls.size(), 1u);
      EXPECT_EQ(store_.calls[0].op, "delete");
      EXPECT_EQ(store_.calls[0].identity, kIdentity);
      EXPECT_EQ(store_.calls[0].family, c.family);
      // An app may end only its own sessions; the console any of its identity's.
      EXPECT_EQ(store_.calls[0].app, c.app_mode ? std::optional<std::string>(kApp) : std::nullopt);
    } else {
      EXPECT_TRUE(store_.calls.empty());
    }
  }
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(SessionAPITest, RevokeOthersKeepsTheCurrentFamily) {
  // Both modes pass kCurrent as the family to keep; only the app filter differs.
  for (bool app_mode : {false, true}) {
    SCOPED_TRACE(app_mode ? "app mode" : "console");
    store_.calls.clear();
    Recorder w = serve(RevokeOtherSessionsHandler(service_), request(app_mode));
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.body, "");
    EXPECT_FALSE(w.headers.Has("Set-Cookie"));
    ASSERT_EQ(store_.calls.size(), 1u);
    EXPECT_EQ(store_.calls[0].op, "delete others");
    EXPECT_EQ(store_.calls[0].identity, kIdentity);
    EXPECT_EQ(store_.calls[0].family, kCurrent);
    EXPECT_EQ(store_.calls[0].app, app_mode ? std::optional<std::string>(kApp) : std::nullopt);
  }
}

TEST_F(SessionAPITest, StoreFailures) {
  struct Case {
    std::string name;
    server::Handle handle;
    std::string body;
    std::string log_message;
  };
  // The handles are built once and all hold service_, which outlives the loop.
  const Case cases[] = {
      {"list", ListSessionsHandler(service_), "{\"error\":\"failed to list sessions\"}\n",
       "Failed to list sessions"},
      {"revoke others", RevokeOtherSessionsHandler(service_),
       "{\"error\":\"failed to revoke sessions\"}\n", "Failed to revoke other sessions"},
      {"revoke one", RevokeSessionHandler(service_), "{\"error\":\"failed to revoke session\"}\n",
       "Failed to revoke session"},
  };
  // Set before the loop so every store operation fails; the revoke-one case passes kCurrent, a
  // well-formed UUID, so the store is reached and its failure surfaces.
  store_.fail = Status::Message("connection refused");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so the one-line count covers only this case's request.
    logs::LogCapture capture;
    Recorder w = serve(c.handle, request(false), {{"familyId", std::string(kCurrent)}});
    // Each failure is a 500 with a body naming the operation, and one error-level line carrying
    // the handler's message and the store's error text.
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, c.body);
    EXPECT_FALSE(w.headers.Has("Content-Type"));
    EXPECT_FALSE(w.headers.Has("Set-Cookie"));
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const auto line = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["message"], c.log_message);
    EXPECT_EQ(line["error"], "connection refused");
  }
}

}  // namespace
}  // namespace velmo::session
