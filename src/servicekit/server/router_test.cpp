/*
 * Tests the router's routing decisions (exact matches, redirects, OPTIONS, 405 and fallback) over
 * a miniature of the service's route table, then branch priority, placement through gates on the
 * I/O thread, start-up aborts on bad patterns, the plain-handler adapters, CleanPath and Redirect.
 * Each check serves a request built by MakeRequest into a Recorder and compares status, body and
 * headers. Because every route answers with its own method, pattern and parameters, a body alone
 * shows which route ran and what it received.
 */
#include "servicekit/server/router.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "servicekit/server/router_testing.hpp"

namespace velmo::server {
namespace {

using testing::MakeRequest;
using testing::Recorder;

// A handle that answers with its own name and the parameters it received.
Handle Named(std::string name) {
  // Parameters are appended in the order the router passes them, so a body such as "DELETE
  // /api/v1/apps/:id/keys/:keyId id=a1 keyId=k2" also checks that order.
  return [name = std::move(name)](ResponseWriter& w, Request&, const Params& params) {
    std::string body = name;
    for (const auto& p : params) body += " " + p.name + "=" + p.value;
    w.Write(body);
  };
}

// The route table of the real service, in miniature.
class RouterTest : public ::testing::Test {
 protected:
  // Each route is named "METHOD pattern" and the fallback "fallback", so any case can tell from
  // the body which of them answered.
  RouterTest() {
    const std::pair<const char*, const char*> routes[] = {
        {"GET", "/swagger/*filepath"},
        {"GET", "/api/v1/health"},
        {"POST", "/api/v1/login"},
        {"GET", "/api/v1/me"},
        {"DELETE", "/api/v1/me"},
        {"POST", "/api/v1/apps"},
        {"GET", "/api/v1/apps"},
        {"GET", "/api/v1/apps/:id"},
        {"PATCH", "/api/v1/apps/:id"},
        {"DELETE", "/api/v1/apps/:id"},
        {"DELETE", "/api/v1/apps/:id/keys/:keyId"},
        {"GET", "/api/v1/realms"},
        {"GET", "/api/v1/me/profile"},
        {"PUT", "/api/v1/me/profile"},
        {"GET", "/api/v1/sessions"},
        {"DELETE", "/api/v1/sessions/:familyId"},
        {"GET", "/static/*filepath"},
    };
    for (const auto& [method, pattern] : routes) {
      router_.Add(method, pattern, Named(std::string(method) + " " + pattern));
    }
    router_.SetFallback(Named("fallback"));
  }

  // Returns the Recorder by value; its status starts at 200, so an answer that only sets headers
  // (such as OPTIONS) still reads 200.
  Recorder Serve(std::string_view method, std::string_view target) {
    Recorder w;
    Request r = MakeRequest(method, target);
    router_.Serve(w, r);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, Decisions) {
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body;      // exact body; "" means empty
    std::string_view location;  // expected Location, when redirecting
    std::string_view allow;     // expected Allow
  };
  // "/api/v1/apps//" cleans to "/api/v1/apps/" and then loses its trailing slash, giving one 301.
  // "/api/v1/apps/x/keys" falls through because only the longer DELETE ".../keys/:keyId" exists.
  // HEAD gets a 405 rather than being served by the GET route.
  const Case cases[] = {
      // 1. exact matches, parameters in pattern order, catch-all with its leading slash
      {"GET", "/api/v1/apps", 200, "GET /api/v1/apps", "", ""},
      {"GET", "/api/v1/apps/abc", 200, "GET /api/v1/apps/:id id=abc", "", ""},
      {"DELETE", "/api/v1/apps/a1/keys/k2", 200,
       "DELETE /api/v1/apps/:id/keys/:keyId id=a1 keyId=k2", "", ""},
      {"GET", "/api/v1/me/profile", 200, "GET /api/v1/me/profile", "", ""},
      {"GET", "/static/js/app.js", 200, "GET /static/*filepath filepath=/js/app.js", "", ""},
      {"GET", "/static/", 200, "GET /static/*filepath filepath=/", "", ""},
      {"GET", "/api/v1/apps/a%20b", 200, "GET /api/v1/apps/:id id=a b", "", ""},
      {"GET", "/api/v1/health?x=1", 200, "GET /api/v1/health", "", ""},
      // 2a. trailing slash, both directions; 301 for GET, 307 otherwise; query kept
      {"GET", "/api/v1/me/", 301, "<a href=\"/api/v1/me\">Moved Permanently</a>.\n\n", "/api/v1/me",
       ""},
      {"POST", "/api/v1/login/", 307, "", "/api/v1/login", ""},
      {"GET", "/api/v1/apps/x/?a=1&b=2", 301,
       "<a href=\"/api/v1/apps/x?a=1&amp;b=2\">Moved Permanently</a>.\n\n",
       "/api/v1/apps/x?a=1&b=2", ""},
      {"GET", "/static", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "/static/", ""},
      {"GET", "/swagger", 301, "<a href=\"/swagger/\">Moved Permanently</a>.\n\n", "/swagger/", ""},
      {"DELETE", "/api/v1/sessions/f1/", 307, "", "/api/v1/sessions/f1", ""},
      // 2b. cleaned path, case-insensitive, with the slash fix; the route's own spelling,
      // parameter values as sent
      {"GET", "/API/V1/REALMS", 301, "<a href=\"/api/v1/realms\">Moved Permanently</a>.\n\n",
       "/api/v1/realms", ""},
      {"GET", "/API/V1/REALMS/", 301, "<a href=\"/api/v1/realms\">Moved Permanently</a>.\n\n",
       "/api/v1/realms", ""},
      {"GET", "/api//v1/./x/../me", 301, "<a href=\"/api/v1/me\">Moved Permanently</a>.\n\n",
       "/api/v1/me", ""},
      {"PATCH", "/Api/V1/Apps/MixedCase", 307, "", "/api/v1/apps/MixedCase", ""},
      {"GET", "/Static/Some/File.JS?v=2", 301,
       "<a href=\"/static/Some/File.JS?v=2\">Moved Permanently</a>.\n\n",
       "/static/Some/File.JS?v=2", ""},
      {"HEAD", "/api/v1/me", 405, "Method Not Allowed\n", "", "DELETE, GET, OPTIONS"},
      // CONNECT is never redirected, and "/" is never redirected
      {"CONNECT", "/api/v1/me/", 200, "fallback", "", ""},
      {"GET", "/", 200, "fallback", "", ""},
      // 3. OPTIONS lists the other methods plus OPTIONS, sorted
      {"OPTIONS", "/api/v1/apps", 200, "", "", "GET, OPTIONS, POST"},
      {"OPTIONS", "/api/v1/apps/z", 200, "", "", "DELETE, GET, OPTIONS, PATCH"},
      {"OPTIONS", "/api/v1/me", 200, "", "", "DELETE, GET, OPTIONS"},
      {"OPTIONS", "*", 200, "", "", "DELETE, GET, OPTIONS, PATCH, POST, PUT"},
      {"OPTIONS", "/nowhere", 200, "fallback", "", ""},
      // 4. 405 with Allow and the plain-text body
      {"PUT", "/api/v1/apps", 405, "Method Not Allowed\n", "", "GET, OPTIONS, POST"},
      {"POST", "/api/v1/health", 405, "Method Not Allowed\n", "", "GET, OPTIONS"},
      {"GET", "/api/v1/login", 405, "Method Not Allowed\n", "", "OPTIONS, POST"},
      // 5. everything else goes to the fallback
      {"GET", "/dashboard/settings", 200, "fallback", "", ""},
      {"POST", "/nothing/here", 200, "fallback", "", ""},
      {"GET", "/api/v1/apps//", 301, "<a href=\"/api/v1/apps\">Moved Permanently</a>.\n\n",
       "/api/v1/apps", ""},
      {"GET", "/api/v1/apps/x/keys", 200, "fallback", "", ""},
  };
  // Allow and Location are compared on every case, so a case with "" expects the header to be
  // absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Recorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    EXPECT_EQ(w.headers.Get("Allow"), c.allow);
    // The 405 answer is written through HTTPError, hence the plain-text type and nosniff.
    if (c.status == 405) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    }
    // Only GET redirects carry the HTML link body, so only 301 cases get a Content-Type check; the
    // 307 cases expect an empty body.
    if (c.status == 301) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

TEST_F(RouterTest, DefaultFallbackIsPlainNotFound) {
  Router bare;
  bare.GET("/a", Named("a"));
  Recorder w;
  Request r = MakeRequest("GET", "/b");
  bare.Serve(w, r);
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

// For GET "/files/new/upload", the static "new" branch has only a POST "upload" route, so matching
// backtracks to ":name/upload" with name=new. "/files/" reaches the catch-all because ":name"
// needs a non-empty segment.
TEST(RouterPriorityTest, StaticBeforeParamBeforeCatchAllWithBacktracking) {
  Router router;
  router.GET("/files/new", Named("new"));
  router.GET("/files/:name", Named("name"));
  router.POST("/files/new/upload", Named("upload"));
  router.GET("/files/:name/upload", Named("param upload"));
  router.GET("/files/*rest", Named("rest"));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/files/new", "new"},
      {"/files/other", "name name=other"},
      // the static branch has no GET route here, so the parameter branch answers
      {"/files/new/upload", "param upload name=new"},
      {"/files/a/b/c", "rest rest=/a/b/c"},
      {"/files/", "rest rest=/"},
  };
  for (const auto& [target, body] : cases) {
    SCOPED_TRACE(target);
    Recorder w;
    Request r = MakeRequest("GET", target);
    router.Serve(w, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, body);
  }
}

TEST(RouterPlaceTest, InlineRoutesAndGatesDecideOnTheIOThread) {
  // Counts the places handed out by the by_place gate; its limit of 1 lets the test exhaust it
  // with a single request.
  std::atomic<size_t> held{0};
  // The first gate refuses a request that says so in a header; the second holds the only place.
  const Gate by_header{[](const Request& r) {
                         return r.headers.Get("X-Refuse").empty() ? Admission::Unbounded()
                                                                  : Admission();
                       },
                       Named("refused by header")};
  // With a limit of 1, the first Place raises held to 1 and the next request is refused while that
  // place is held.
  const Gate by_place{[&held](const Request&) { return Admission::Take(held, 1); },
                      Named("refused by place")};
  Router router;
  router.GET("/api/v1/health", Named("health"), Dispatch::kInline);
  router.GET("/api/v1/me", Named("me"));
  router.POST("/login", Named("login"), {by_header, by_place});
  struct Case {
    std::string_view method, path;
    bool inline_now;
  };
  // Only the exact inline route is inline. Its trailing-slash form gets a redirect, and another
  // method gets a 405, so neither is inline. No case here hits a gated route, so refusal stays
  // null.
  const Case cases[] = {
      {"GET", "/api/v1/health", true},   {"GET", "/api/v1/health/", false},
      {"POST", "/api/v1/health", false}, {"GET", "/api/v1/me", false},
      {"GET", "/elsewhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    Router::Placement p = router.Place(MakeRequest(c.method, c.path));
    EXPECT_EQ(p.inline_now, c.inline_now);
    EXPECT_EQ(p.refusal, nullptr);
  }
  // Passes the placement's refusal to Serve, as the I/O thread would. A null refusal runs the
  // route's handle, and a non-null one runs that gate's answer.
  const auto serve = [&](const Router::Placement& p) {
    Recorder w;
    Request r = MakeRequest("POST", "/login");
    router.Serve(w, r, p.refusal);
    return w.body;
  };

  // The first sign-in holds the only place; the next is refused by the second gate.
  Router::Placement first = router.Place(MakeRequest("POST", "/login"));
  EXPECT_FALSE(first.inline_now);
  EXPECT_TRUE(first.place);
  EXPECT_EQ(serve(first), "login");
  // by_header grants Unbounded, then by_place refuses because held is already 1, so the answer is
  // by_place's and it runs inline.
  Router::Placement second = router.Place(MakeRequest("POST", "/login"));
  EXPECT_TRUE(second.inline_now);
  EXPECT_FALSE(second.place);
  EXPECT_EQ(serve(second), "refused by place");
  // Gives back the first request's place, bringing held back to 0 for the next steps.
  first.place.Release();

  // A refusal by the first gate answers before the second is asked: no place is taken.
  Request flagged = MakeRequest("POST", "/login");
  flagged.headers.Set("X-Refuse", "1");
  // by_header refuses first, so by_place is never asked and held stays 0.
  Router::Placement refused = router.Place(flagged);
  EXPECT_TRUE(refused.inline_now);
  EXPECT_EQ(serve(refused), "refused by header");
  EXPECT_EQ(held.load(), 0u);

  // The Placement here is a temporary destroyed at the end of the statement, and the next line
  // expects its place to be back.
  EXPECT_TRUE(router.Place(MakeRequest("POST", "/login")).place)
      << "a released place is taken again";
  EXPECT_EQ(held.load(), 0u);
}

// The first gate takes a counted place and the second refuses. Place must return that place, so
// held ends at 0 rather than 1.
TEST(RouterPlaceTest, ARefusalAfterACountedPlaceGivesThePlaceBack) {
  std::atomic<size_t> held{0};
  Router router;
  router.POST("/login", Named("login"),
              {Gate{[&held](const Request&) { return Admission::Take(held, 5); }, Named("full")},
               Gate{[](const Request&) { return Admission(); }, Named("never")}});
  Router::Placement p = router.Place(MakeRequest("POST", "/login"));
  ASSERT_NE(p.refusal, nullptr);
  EXPECT_FALSE(p.place);
  EXPECT_EQ(held.load(), 0u);
}

// Each pair is registered on a fresh router inside EXPECT_DEATH. The second pattern must abort
// with a message starting "router: GET". "/c/:" is a parameter with an empty name.
TEST(RouterDeathTest, ConflictingPatternsAbort) {
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"/a/:id", "/a/:other"},  // two names for one place
      {"/a", "/a"},             // twice
      {"/x", "/b/*rest/more"},  // catch-all not last
      {"/x", "no-slash"},
      {"/x", "/c/:"},
  };
  for (const auto& [first, second] : bad) {
    SCOPED_TRACE(second);
    EXPECT_DEATH(
        {
          Router router;
          router.GET(first, Named("1"));
          router.GET(second, Named("2"));
        },
        "router: GET");
  }
}

TEST(AdapterTest, ParamsReachPlainHandlers) {
  Router router;
  Params seen;
  bool called = false;
  // AddHandler stores the parameters in r.ctx, so the plain handler sees filepath with its leading
  // slash.
  router.AddHandler("GET", "/swagger/*filepath", [&](ResponseWriter&, Request& r) {
    called = true;
    seen = ParamsFromContext(r.ctx);
  });
  // FromStdlib ignores parameters and stores nothing, so ParamsFromContext returns empty; /metrics
  // also has no parameters to store.
  router.GET("/metrics", FromStdlib([&](ResponseWriter&, Request& r) {
               called = true;
               seen = ParamsFromContext(r.ctx);
             }));
  Recorder w;
  Request r = MakeRequest("GET", "/swagger/index.html");
  router.Serve(w, r);
  ASSERT_TRUE(called);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "filepath");
  EXPECT_EQ(seen[0].value, "/index.html");

  called = false;
  Request m = MakeRequest("GET", "/metrics");
  router.Serve(w, m);
  EXPECT_TRUE(called);
  EXPECT_TRUE(seen.empty());
}

// Every expected output is also cleaned again and must be unchanged. "..." and "..b" are ordinary
// segment names, and a backslash is not a separator, so "/a\\..\\b" stays as given.
TEST(CleanPathTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc", "/abc"},
      {"/abc/", "/abc/"},
      {"//abc//def//", "/abc/def/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/abc/.", "/abc/"},
      {"/abc/./def", "/abc/def"},
      {"/abc/..", "/"},
      {"/abc/def/..", "/abc"},
      {"/abc/def/../", "/abc/"},
      {"/abc/def/../ghi/../jkl", "/abc/jkl"},
      {"/..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"..", "/"},
      {"../a/", "/a/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a\\..\\b", "/a\\..\\b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
    EXPECT_EQ(CleanPath(want), want);
  }
}

TEST(RedirectTest, RelativeAndEscaped) {
  Recorder w;
  Request r = MakeRequest("POST", "/a/b/c");
  // "../d" is resolved against the directory of "/a/b/c", which is "/a/b/". Going up one gives
  // "/a/d", and the query is kept as written.
  Redirect(w, r, "../d?x=<1>", 303);
  EXPECT_EQ(w.status, 303);
  EXPECT_EQ(w.headers.Get("Location"), "/a/d?x=<1>");
  EXPECT_EQ(w.body, "");  // only GET answers carry the link

  Recorder g;
  Request gr = MakeRequest("GET", "/");
  // The space, CR and LF are percent-escaped in both Location and the link, so the value cannot
  // start a new header line.
  Redirect(g, gr, "/x y\r\nSet-Cookie: a=b", 302);
  EXPECT_EQ(g.headers.Get("Location"), "/x%20y%0D%0ASet-Cookie:%20a=b");
  EXPECT_EQ(g.body, "<a href=\"/x%20y%0D%0ASet-Cookie:%20a=b\">Found</a>.\n\n");

  Recorder abs;
  // A URL with a scheme is left alone: its ".." is not cleaned.
  Redirect(abs, gr, "https://example.test/p/../q", 302);
  EXPECT_EQ(abs.headers.Get("Location"), "https://example.test/p/../q");
}

}  // namespace
}  // namespace velmo::server
