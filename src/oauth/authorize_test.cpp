/*
 * Tests the four authorize and register handlers against fakes for the app registry, the password
 * check, the code issuer and the registrar, building server::Request values by hand and checking
 * the Recorder's status, headers, body and the captured log lines. The AuthorizeTest fixture
 * builds the handlers over its fakes for each test, and serve() picks the GET or POST handler from
 * the route and method. Table-driven cases cover content negotiation, parameter checks, body
 * decoding, standard-client parameters and PKCE. Separate tests check what reaches the fakes, the
 * client address used by the lockout, a real lockout service, pages that fail to render, and
 * buildRedirect. One set of built-in Pages is shared by every test in the binary.
 */
#include "oauth/authorize.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/recorder_test.hpp"
#include "base/json.hpp"
#include "credentials/errors.hpp"
#include "identity/errors.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::oauth {
namespace {

using auth::testing::Recorder;

// kApp belongs to kRealm, which fakeApps reports as open to self-registration. The fakes match ids
// only as exact strings.
constexpr std::string_view kApp = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
// An app whose realm does not accept self-registration, and one whose toggle cannot be read.
constexpr std::string_view kClosedApp = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";
// kClosedRealm makes RegistrationEnabled answer false. kToggleDownRealm makes it fail, so the
// handlers' error path for the toggle is reached.
constexpr std::string_view kClosedRealm = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kToggleDownApp = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
constexpr std::string_view kToggleDownRealm = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kIdentity = "99999999-9999-4999-8999-999999999999";
// A public client, and a confidential one that requires PKCE (both in kRealm).
constexpr std::string_view kPublicApp = "eeeeeeee-eeee-4eee-8eee-eeeeeeeeeeee";
// kPKCEApp is an ordinary client that has require_pkce set. A request for it without a challenge
// is sent back to the app with an error, just as for the public client.
constexpr std::string_view kPKCEApp = "ffffffff-ffff-4fff-8fff-ffffffffffff";
// Forty-three base64url characters, the shape validChallenge accepts. One case drops the first
// character so the challenge fails the shape check.
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGw2qmKAO4";

// kRedirect is registered for every fake app. kRedirectQ is the same URI query-escaped so it can
// go into a raw query or a form body. Its own x=1 parameter survives into kBack, after code and
// state in sorted key order.
constexpr std::string_view kRedirect = "https://app.example/cb?x=1";
constexpr std::string_view kRedirectQ = "https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1";
// The redirect after a sign-in of kIdentity with state "xyz".
constexpr std::string_view kBack = "https://app.example/cb?code=code-1&state=xyz&x=1";
// The sign-in page of app kApp with kRedirect and state "xyz".
const std::string kSignIn = "/authorize?app=" + std::string(kApp) +
                            "&redirect_uri=" + std::string(kRedirectQ) + "&state=xyz";

// Errors returned by the fakes. The tests compare their .text with the "error" field of the logged
// lines.
inline constexpr Error ErrLookupDown{"registry unreachable"};
inline constexpr Error ErrToggleDown{"toggle unreadable"};
inline constexpr Error ErrCodeStoreDown{"code store down"};
inline constexpr Error ErrIdentityStoreDown{"identity store down"};

// Every fake app has the same name and the same two redirect URIs. The apostrophe in the name lets
// the page cases check that it is HTML-escaped as &apos;.
registry::App makeApp(std::string_view id, std::string_view realm) {
  registry::App a;
  a.id = id;
  a.realm_id = realm;
  a.name = "Ann's App";
  a.redirect_uris = {std::string(kRedirect), "https://app.example/other"};
  return a;
}

// Three apps with the same redirect URIs; "down" makes the lookup fail.
class fakeApps final : public Apps {
 public:
  // The first three apps differ only in their realm, and the realm steers RegistrationEnabled.
  // kPublicApp and kPKCEApp share kRealm and differ from kApp only in client_type and
  // require_pkce.
  fakeApps() {
    for (auto [id, realm] : {std::pair{kApp, kRealm}, std::pair{kClosedApp, kClosedRealm},
                             std::pair{kToggleDownApp, kToggleDownRealm}}) {
      apps_[std::string(id)] = makeApp(id, realm);
    }
    apps_[std::string(kPublicApp)] = makeApp(kPublicApp, kRealm);
    apps_[std::string(kPublicApp)].client_type = registry::kPublicClient;
    apps_[std::string(kPKCEApp)] = makeApp(kPKCEApp, kRealm);
    apps_[std::string(kPKCEApp)].require_pkce = true;
  }
  // The id "down" yields an error other than registry::ErrNotFound, so both lookup failures are
  // exercised. The case table expects both to end in the same 400 refusal.
  Result<registry::App> LookupApp(const Context&, std::string_view app_id) override {
    if (app_id == "down") return ErrLookupDown;
    auto it = apps_.find(std::string(app_id));
    if (it == apps_.end()) return registry::ErrNotFound;
    return it->second;
  }
  // Each realm read is recorded before the answer is chosen. kToggleDownRealm fails, kClosedRealm
  // is closed, and every other realm is open.
  Result<bool> RegistrationEnabled(const Context&, std::string_view realm_id) override {
    toggle_reads.emplace_back(realm_id);
    if (realm_id == kToggleDownRealm) return ErrToggleDown;
    return realm_id != kClosedRealm;
  }
  std::vector<std::string> toggle_reads;

 private:
  std::map<std::string, registry::App> apps_;
};

// ann@example.com with "right" is kIdentity; everything else is refused.
class fakeAuthenticator final : public Authenticator {
 public:
  // Every call is recorded, refusals included, so tests can see the realm, the decoded email and
  // password, and the client address the handler passed. Matching is exact, so the form's %40 must
  // already be decoded to @ when it arrives here.
  Result<std::string> AuthorizeCredentials(const Context&, std::string_view realm_id,
                                           std::string_view email, std::string_view password,
                                           std::string_view client_address) override {
    calls.push_back({std::string(realm_id), std::string(email), std::string(password),
                     std::string(client_address)});
    if (email == "ann@example.com" && password == "right") return std::string(kIdentity);
    return credentials::ErrUnauthorized;
  }
  struct Call {
    std::string realm_id, email, password, address;
  };
  std::vector<Call> calls;
};

// Hands out "code-1", or fails for the state-independent identity "broken".
class fakeCodes final : public Codes {
 public:
  // The grant is recorded before `fail` is checked, so a failed issue still appears in grants.
  Result<std::string> Issue(const Context&, const authcode::Grant& grant) override {
    grants.push_back(grant);
    if (fail) return ErrCodeStoreDown;
    return std::string("code-1");
  }
  Result<authcode::Grant> Redeem(const Context&, std::string_view, std::string_view,
                                 std::string_view) override {
    return authcode::ErrCodeInvalid;
  }
  std::vector<authcode::Grant> grants;
  bool fail = false;
};

// "late@example.com" meets a toggle that went off; "down@example.com" a failing store.
class fakeRegistrar final : public Registrar {
 public:
  // Calls are recorded before the outcome is chosen. ErrRegistrationDisabled models a realm that
  // closed after the toggle was read, and the case table expects a 302 to kSignIn for it. Any
  // other error is expected to give a 500.
  Status Register(const Context&, std::string_view realm_id, std::string_view email,
                  std::string_view password) override {
    calls.push_back({std::string(realm_id), std::string(email), std::string(password)});
    if (email == "late@example.com") return identity::ErrRegistrationDisabled;
    if (email == "down@example.com") return ErrIdentityStoreDown;
    return OkStatus();
  }
  struct Call {
    std::string realm_id, email, password;
  };
  std::vector<Call> calls;
};

// The static is initialised once, on first use. If the built-in templates fail to load, the whole
// test binary aborts, because every handler test renders through them. Callers dereference the
// returned unique_ptr.
const std::unique_ptr<Pages>& builtInPages() {
  static const std::unique_ptr<Pages> pages = [] {
    Result<std::unique_ptr<Pages>> p = NewPages();
    if (!p) std::abort();
    return std::move(*p);
  }();
  return pages;
}

// Nothing is escaped here, so callers pass values that are already escaped, such as kRedirectQ. An
// empty piece still produces its key, as in "state=", which the handlers treat as missing.
std::string query(std::string_view app, std::string_view redirect_q, std::string_view state) {
  return "app=" + std::string(app) + "&redirect_uri=" + std::string(redirect_q) +
         "&state=" + std::string(state);
}

// The three authorize parameters with state fixed to "xyz", followed by email and password. The
// result is used as a URL-encoded body and, in one case, as a query string.
std::string form(std::string_view email, std::string_view password, std::string_view app = kApp,
                 std::string_view redirect_q = kRedirectQ) {
  return query(app, redirect_q, "xyz") + "&email=" + std::string(email) +
         "&password=" + std::string(password);
}

// ordered_json keeps the keys in the order written, so a test can insert text at offset 1, right
// after the opening brace, and still have a valid object.
std::string jsonBody(std::string_view email, std::string_view password,
                     std::string_view app = kApp) {
  return json::Encode(nlohmann::ordered_json{{"app", app},
                                             {"redirect_uri", kRedirect},
                                             {"state", "xyz"},
                                             {"email", email},
                                             {"password", password}});
}

// A form body of exactly `size` bytes that signs ann in.
std::string formOfSize(size_t size) {
  // The extra `pad` field is one the payload does not read. `size` must be at least the length of
  // the unpadded form; with a smaller size the unsigned subtraction wraps around.
  std::string body = form("ann%40example.com", "right") + "&pad=";
  body.append(size - body.size(), 'x');
  return body;
}

// The trailing newline is part of the expected JSON answer, as the handlers write it.
std::string errorBody(std::string_view message) {
  return R"({"error":")" + std::string(message) + "\"}\n";
}

// The errInvalidRequest message with the state echoed back as received, including an empty state.
std::string refusal(std::string_view state) {
  return R"({"error":"invalid authorize request","state":")" + std::string(state) + "\"}\n";
}

// The four keys that GET /authorize and GET /register answer to a JSON caller, in this order, with
// the app's display name.
std::string flowJSON(std::string_view state) {
  return R"({"app":")" + std::string(kApp) + R"(","app_name":"Ann's App","redirect_uri":")" +
         std::string(kRedirect) + R"(","state":")" + std::string(state) + "\"}\n";
}

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kJSON = "application/json";
// text/html comes first here. With no Accept header, or with only application/json, the cases
// expect JSON.
constexpr std::string_view kBrowser = "text/html,application/xhtml+xml,*/*;q=0.8";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

class AuthorizeTest : public ::testing::Test {
 protected:
  // The standard query for kApp with kRedirectQ and state "xyz", used by the standard-client cases
  // that add parameters to it.
  static std::string q() { return query(kApp, kRedirectQ, "xyz"); }

  // The handles are declared after the fakes, so the references they capture point to members that
  // are already built. Declaring them earlier would bind them to members not yet constructed. One
  // trusted proxy hop is used throughout.
  AuthorizeTest()
      : authorize_(AuthorizeHandler(apps_, *builtInPages())),
        submit_authorize_(
            SubmitAuthorizeHandler(apps_, authenticator_, codes_, *builtInPages(), 1)),
        register_(RegisterHandler(apps_, *builtInPages())),
        submit_register_(SubmitRegisterHandler(apps_, registrar_, *builtInPages())) {}

  // An empty content_type, accept or xff leaves that header out entirely. The default peer is not
  // loopback, so X-Forwarded-For is ignored unless a test also passes a loopback peer.
  Recorder serve(std::string_view method, std::string_view route, std::string_view raw_query,
                 std::string_view content_type, std::string_view accept, std::string_view body,
                 std::string_view peer = "192.0.2.1:40000", std::string_view xff = "") {
    server::Request r;
    r.method = method;
    r.path = route;
    r.raw_query = raw_query;
    // The target carries the raw query after "?", as a real request line would; it stays the bare
    // route when the query is empty.
    r.target = std::string(route) + (raw_query.empty() ? "" : "?" + std::string(raw_query));
    r.remote_addr = peer;
    if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
    if (!accept.empty()) r.headers.Add("Accept", accept);
    if (!xff.empty()) r.headers.Add("X-Forwarded-For", xff);
    r.body = body;
    Recorder w;
    // GET chooses the page handler and any other method the submit handler. A route other than the
    // two known ones runs nothing and returns an empty Recorder.
    const bool get = method == "GET";
    if (route == "/authorize") (get ? authorize_ : submit_authorize_)(w, r, {});
    if (route == "/register") (get ? register_ : submit_register_)(w, r, {});
    return w;
  }

  // Log capture starts when the fixture is built, before any handler runs. Tests compare only the
  // lines added after a count they take themselves.
  logs::LogCapture logs_;
  fakeApps apps_;
  fakeAuthenticator authenticator_;
  fakeCodes codes_;
  fakeRegistrar registrar_;
  server::Handle authorize_, submit_authorize_, register_, submit_register_;
};

// One log line as the tests look at it.
struct logLine {
  // The four fields read from one JSON log line. A missing key reads as "", so a line without
  // realm_id matches an expectation whose realm_id is empty.
  std::string level, message, error, realm_id;
  bool operator==(const logLine&) const = default;
};

// Lets gtest print both sides when a comparison of logLine values fails.
std::ostream& operator<<(std::ostream& os, const logLine& l) {
  return os << l.level << " " << l.message << " error=" << l.error << " realm_id=" << l.realm_id;
}

// Named list types keep the rows of a case table on few lines.
using strings = std::vector<std::string>;
using logLines = std::vector<logLine>;

TEST_F(AuthorizeTest, Answers) {
  // An empty content_type_out or location means the header must be absent, because Get returns ""
  // for a missing header.
  struct Case {
    std::string name;
    std::string method, route, raw_query, content_type, accept, body;
    int status;
    std::string content_type_out;
    std::string location;                     // exact, or none
    std::string answer = {};                  // exact body, when given
    std::vector<std::string> fragments = {};  // otherwise these must be in the body
    std::vector<std::string> absent = {};     // and these must not
    std::vector<logLine> logs = {};
  };
  const std::string q = query(kApp, kRedirectQ, "xyz");
  const std::string ann = "ann%40example.com";
  // The visible label of the registration link; whether it is present shows whether the sign-in
  // page offered registration.
  const std::string register_link = "Create an account";
  // On the sign-in page a toggle that cannot be read is only a warning, and the link is left out.
  // On the register routes the same failure is an error and a 500 (toggle_error).
  const logLine toggle_warn{"warn", "Failed to read registration toggle for login card",
                            std::string(ErrToggleDown.text), std::string(kToggleDownRealm)};
  const logLine toggle_error{"error", "Failed to read registration toggle",
                             std::string(ErrToggleDown.text), std::string(kToggleDownRealm)};
  const std::string json_type(kJSON);
  const std::string html(kHTMLType);
  // Redirect URIs are matched by exact string equality with a registered entry: a prefix, a
  // suffix, a trailing slash and a change of letter case are all refused. A refusal is JSON even
  // for a browser. A body of exactly kAuthorizeBodyLimit bytes is accepted, and one byte more is
  // refused. Multipart is not a form, so it is read as JSON and fails.
  const Case cases[] = {
      // GET /authorize: JSON unless the browser asks for HTML.
      {"context as JSON", "GET", "/authorize", q, "", "application/json", "", 200, json_type, "",
       flowJSON("xyz")},
      {"no Accept header is JSON", "GET", "/authorize", q, "", "", "", 200, json_type, "",
       flowJSON("xyz")},
      {"a browser gets the page", "GET", "/authorize", q, "", std::string(kBrowser), "", 200, html,
       "", "", strings{"<h1>Sign in to Ann&apos;s App</h1>", register_link},
       strings{"role=\"alert\""}},
      {"no registration link when the realm is closed", "GET", "/authorize",
       query(kClosedApp, kRedirectQ, "xyz"), "", std::string(kBrowser), "", 200, html, "", "",
       strings{"Sign in to"}, strings{register_link}},
      {"no registration link when the toggle cannot be read", "GET", "/authorize",
       query(kToggleDownApp, kRedirectQ, "xyz"), "", std::string(kBrowser), "", 200, html, "", "",
       strings{"Sign in to"}, strings{register_link}, logLines{toggle_warn}},
      // The authorize parameters, checked alike on every route.
      {"no state", "GET", "/authorize", query(kApp, kRedirectQ, ""), "", std::string(kBrowser), "",
       400, json_type, "", refusal("")},
      {"no app", "GET", "/authorize", query("", kRedirectQ, "xyz"), "", "", "", 400, json_type, "",
       refusal("xyz")},
      {"no redirect URI", "GET", "/authorize", query(kApp, "", "xyz"), "", "", "", 400, json_type,
       "", refusal("xyz")},
      {"unknown app", "GET", "/authorize", query("nope", kRedirectQ, "xyz"), "", "", "", 400,
       json_type, "", refusal("xyz")},
      {"app lookup fails", "GET", "/authorize", query("down", kRedirectQ, "xyz"), "", "", "", 400,
       json_type, "", refusal("xyz")},
      {"unregistered redirect URI", "GET", "/authorize",
       query(kApp, "https%3A%2F%2Fevil.example%2Fcb", "xyz"), "", "", "", 400, json_type, "",
       refusal("xyz")},
      {"prefix of a registered URI", "GET", "/authorize",
       query(kApp, "https%3A%2F%2Fapp.example%2Fcb", "xyz"), "", "", "", 400, json_type, "",
       refusal("xyz")},
      {"registered URI with more after it", "GET", "/authorize",
       query(kApp, std::string(kRedirectQ) + "%26y%3D2", "xyz"), "", "", "", 400, json_type, "",
       refusal("xyz")},
      {"registered URI with a trailing slash", "GET", "/authorize",
       query(kApp, "https%3A%2F%2Fapp.example%2Fother%2F", "xyz"), "", "", "", 400, json_type, "",
       refusal("xyz")},
      {"registered URI in other letter case", "GET", "/authorize",
       query(kApp, "HTTPS%3A%2F%2FAPP.EXAMPLE%2Fcb%3Fx%3D1", "xyz"), "", "", "", 400, json_type, "",
       refusal("xyz")},
      {"refused state is escaped in the JSON", "GET", "/authorize",
       query("nope", kRedirectQ, "%3Cb%3E"), "", "", "", 400, json_type, "",
       R"({"error":"invalid authorize request","state":"\u003cb\u003e"})"
       "\n"},

      // POST /authorize.
      {"form sign-in redirects to the app", "POST", "/authorize", "", std::string(kForm), "",
       form(ann, "right"), 302, "", std::string(kBack), ""},
      {"JSON sign-in gets the same redirect", "POST", "/authorize", "", std::string(kJSON), "",
       jsonBody("ann@example.com", "right"), 302, "", std::string(kBack), ""},
      {"form with a charset parameter", "POST", "/authorize", "",
       std::string(kForm) + "; charset=UTF-8", "", form(ann, "right"), 302, "", std::string(kBack),
       ""},
      {"form body of exactly the limit", "POST", "/authorize", "", std::string(kForm), "",
       formOfSize(kAuthorizeBodyLimit), 302, "", std::string(kBack), ""},
      {"form body over the limit", "POST", "/authorize", "", std::string(kForm), "",
       formOfSize(kAuthorizeBodyLimit + 1), 400, json_type, "", errorBody("invalid request body")},
      {"bad escape in the form", "POST", "/authorize", "", std::string(kForm), "",
       form(ann, "ri%zzght"), 400, json_type, "", errorBody("invalid request body")},
      {"multipart is read as JSON and fails", "POST", "/authorize", "",
       "multipart/form-data; boundary=x", "", form(ann, "right"), 400, json_type, "",
       errorBody("invalid request body")},
      {"JSON value of the wrong type", "POST", "/authorize", "", std::string(kJSON), "",
       R"({"app":1})", 400, json_type, "", errorBody("invalid request body")},
      {"JSON that is not an object", "POST", "/authorize", "", std::string(kJSON), "", R"("app")",
       400, json_type, "", errorBody("invalid request body")},
      {"empty JSON body", "POST", "/authorize", "", std::string(kJSON), "", "", 400, json_type, "",
       errorBody("invalid request body")},
      {"JSON keys beyond the five are ignored", "POST", "/authorize", "", std::string(kJSON), "",
       jsonBody("ann@example.com", "right").insert(1, R"("remember":[true],)"), 302, "",
       std::string(kBack), ""},
      {"JSON body over the limit", "POST", "/authorize", "", std::string(kJSON), "",
       jsonBody("ann@example.com", "right").insert(1, kAuthorizeBodyLimit, ' '), 400, json_type, "",
       errorBody("invalid request body")},
      {"form fields are not taken from the query", "POST", "/authorize", form(ann, "right"),
       std::string(kForm), "", "email=" + ann, 400, json_type, "", refusal("")},
      {"form for an unregistered redirect URI", "POST", "/authorize", "", std::string(kForm), "",
       form(ann, "right", kApp, "https%3A%2F%2Fevil.example%2F"), 400, json_type, "",
       refusal("xyz")},
      {"form with a wrong password shows the page again", "POST", "/authorize", "",
       std::string(kForm), "", form(ann, "wrong"), 401, html, "", "",
       strings{"<p class=\"alert\" role=\"alert\">Invalid email or password.</p>",
               "value=\"ann@example.com\"", register_link},
       strings{"wrong"}},
      {"JSON with a wrong password", "POST", "/authorize", "", std::string(kJSON), "",
       jsonBody("ann@example.com", "wrong"), 401, json_type, "", errorBody("invalid credentials")},
      {"failed form sign-in when the toggle cannot be read", "POST", "/authorize", "",
       std::string(kForm), "", form(ann, "wrong", kToggleDownApp), 401, html, "", "",
       strings{"Invalid email or password."}, strings{register_link}, logLines{toggle_warn}},

      // GET /register.
      {"registration context as JSON", "GET", "/register", q, "", "", "", 200, json_type, "",
       flowJSON("xyz")},
      {"registration page", "GET", "/register", q, "", std::string(kBrowser), "", 200, html, "", "",
       strings{"<h1>Create an account for Ann&apos;s App</h1>", "action=\"/register\""}},
      {"registration closed sends the browser to sign-in", "GET", "/register",
       query(kClosedApp, kRedirectQ, "xyz"), "", std::string(kBrowser), "", 302, html,
       "/authorize?app=" + std::string(kClosedApp) + "&redirect_uri=" + std::string(kRedirectQ) +
           "&state=xyz"},
      {"toggle cannot be read", "GET", "/register", query(kToggleDownApp, kRedirectQ, "xyz"), "",
       std::string(kBrowser), "", 500, json_type, "", errorBody("internal error"), strings{},
       strings{}, logLines{toggle_error}},
      {"registration for an unregistered redirect URI", "GET", "/register",
       query(kApp, "https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1%2F", "xyz"), "", "", "", 400, json_type,
       "", refusal("xyz")},

      // POST /register.
      {"form registration shows the interstitial", "POST", "/register", "", std::string(kForm), "",
       form("new%40example.com", "pw"), 200, html, "", "",
       strings{"<h1>Check your email</h1>",
               "<a class=\"button\" href=\"/authorize?app=" + std::string(kApp) +
                   "&amp;redirect_uri=" + std::string(kRedirectQ) + "&amp;state=xyz\">"}},
      {"JSON registration", "POST", "/register", "", std::string(kJSON), "",
       jsonBody("new@example.com", "pw"), 202, "", "", ""},
      {"empty email and password go to the registrar", "POST", "/register", "", std::string(kJSON),
       "", jsonBody("", ""), 202, "", "", ""},
      {"registration closed", "POST", "/register", "", std::string(kForm), "",
       form("new%40example.com", "pw", kClosedApp), 302, "",
       "/authorize?app=" + std::string(kClosedApp) + "&redirect_uri=" + std::string(kRedirectQ) +
           "&state=xyz",
       ""},
      {"registration closed meanwhile", "POST", "/register", "", std::string(kJSON), "",
       jsonBody("late@example.com", "pw"), 302, "", kSignIn, ""},
      {"registration fails", "POST", "/register", "", std::string(kForm), "",
       form("down%40example.com", "pw"), 500, json_type, "", errorBody("failed to register"),
       strings{}, strings{},
       logLines{
           {"error", "Failed to register identity", std::string(ErrIdentityStoreDown.text), ""}}},
      {"toggle cannot be read on submit", "POST", "/register", "", std::string(kJSON), "",
       jsonBody("new@example.com", "pw", kToggleDownApp), 500, json_type, "",
       errorBody("internal error"), strings{}, strings{}, logLines{toggle_error}},
      {"registration body over the limit", "POST", "/register", "", std::string(kForm), "",
       formOfSize(kAuthorizeBodyLimit + 1), 400, json_type, "", errorBody("invalid request body")},
  };
  // The cases share one fixture, so the fakes' recorded calls and the log capture build up across
  // cases within this test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only lines logged after this count belong to the current case.
    const size_t logged = logs_.Lines().size();
    Recorder w = serve(c.method, c.route, c.raw_query, c.content_type, c.accept, c.body);

    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type_out);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    // A redirect's own small body is the router's business.
    if (c.status != 302 && (!c.answer.empty() || c.fragments.empty())) {
      // An exact body is required when the case gives one, or when it gives no fragments, in which
      // case the body must be empty. For example, "JSON registration" expects 202 with no body at
      // all.
      EXPECT_EQ(w.body, c.answer);
    }
    // Fragments are searched anywhere in the body, so they hold against page markup without
    // pinning the whole page.
    for (const auto& f : c.fragments) EXPECT_NE(w.body.find(f), std::string::npos) << f;
    for (const auto& a : c.absent) EXPECT_EQ(w.body.find(a), std::string::npos) << a;
    // Pages refuse to be framed; JSON answers carry no such headers.
    EXPECT_EQ(w.headers.Get("X-Frame-Options"),
              c.content_type_out == html && c.status != 302 ? "DENY" : "");

    std::vector<logLine> lines;
    const std::vector<std::string> all = logs_.Lines();
    for (size_t i = logged; i < all.size(); ++i) {
      nlohmann::json line;
      // Each captured line must parse as JSON. A line that does not stops this test at once.
      ASSERT_TRUE(json::Parse(all[i], line)) << all[i];
      lines.push_back({line.value("level", ""), line.value("message", ""), line.value("error", ""),
                       line.value("realm_id", "")});
      // Only the string "right" is searched for. It covers the successful sign-ins, whose password
      // must not reach any log line.
      EXPECT_EQ(all[i].find("right"), std::string::npos) << "password logged: " << all[i];
    }
    // Lines are compared as a whole list, so an extra log line fails the case as surely as a
    // missing one.
    EXPECT_EQ(lines, c.logs);
  }
}

// The grant takes its realm from the registry's app, not from the request, and carries the
// redirect URI decoded and exactly as registered.
TEST_F(AuthorizeTest, SignInIssuesTheCodeForThePostedRequest) {
  Recorder w = serve("POST", "/authorize", "", kForm, kBrowser, form("ann%40example.com", "right"));
  ASSERT_EQ(w.status, 302);
  ASSERT_EQ(authenticator_.calls.size(), 1u);
  EXPECT_EQ(authenticator_.calls[0].realm_id, kRealm);
  EXPECT_EQ(authenticator_.calls[0].email, "ann@example.com");
  EXPECT_EQ(authenticator_.calls[0].password, "right");
  ASSERT_EQ(codes_.grants.size(), 1u);
  EXPECT_EQ(codes_.grants[0].app_id, kApp);
  EXPECT_EQ(codes_.grants[0].realm_id, kRealm);
  EXPECT_EQ(codes_.grants[0].identity_id, kIdentity);
  EXPECT_EQ(codes_.grants[0].redirect_uri, kRedirect);
}

// What a standard client sends: client_id for app, and the OAuth and OpenID Connect members.
TEST_F(AuthorizeTest, StandardClientRequests) {
  const std::string pkce =
      "&code_challenge=" + std::string(kChallenge) + "&code_challenge_method=S256";
  // client_id takes the place of app, and response_type=code is the only response type the cases
  // accept.
  const std::string std_q = "client_id=" + std::string(kApp) +
                            "&redirect_uri=" + std::string(kRedirectQ) +
                            "&state=xyz&response_type=code";
  // The redirect URI with an OAuth error for state "xyz".
  const auto error = [](std::string_view code, std::string_view description) {
    // The error parameters appear in sorted key order, before the app's own x=1, which is the same
    // ordering buildRedirect gives code and state.
    return "https://app.example/cb?error=" + std::string(code) +
           "&error_description=" + server::QueryEscape(description) + "&state=xyz&x=1";
  };
  const std::string bad_method = error("invalid_request", "code_challenge_method must be S256");
  const std::string required = error("invalid_request", "code_challenge required");
  struct Case {
    std::string name;
    std::string raw_query;
    int status;
    std::string location;                     // exact, or none
    std::vector<std::string> fragments = {};  // in the page
  };
  // The first case requests "openid email calendar openid"; grantedScope narrows it to "openid
  // email" in the form. When the redirect URI is unknown, the error cannot go back to the app, so
  // response_type=token gives a 400 instead of a redirect. Without an explicit method, a challenge
  // counts as plain and is refused.
  const Case cases[] = {
      {"client_id, scope, nonce and PKCE are carried by the form",
       std_q + "&scope=openid%20email%20calendar%20openid&nonce=n-1&prompt=login" + pkce,
       200,
       "",
       {"name=\"app\" value=\"" + std::string(kApp) + "\"", "name=\"scope\" value=\"openid email\"",
        "name=\"nonce\" value=\"n-1\"",
        "name=\"code_challenge\" value=\"" + std::string(kChallenge) + "\"",
        "name=\"code_challenge_method\" value=\"S256\""}},
      {"app and client_id naming the same app", q() + "&client_id=" + std::string(kApp), 200, ""},
      {"app and client_id differ", q() + "&client_id=" + std::string(kPublicApp), 400, ""},
      {"unknown redirect: the page, never a redirect",
       "client_id=" + std::string(kApp) + "&redirect_uri=https%3A%2F%2Fevil.example&state=xyz" +
           "&response_type=token",
       400, ""},
      {"response_type other than code",
       "client_id=" + std::string(kApp) + "&redirect_uri=" + std::string(kRedirectQ) +
           "&state=xyz&response_type=token",
       302, error("unsupported_response_type", "response_type must be code")},
      {"plain challenge method",
       std_q + "&code_challenge=" + std::string(kChallenge) + "&code_challenge_method=plain", 302,
       bad_method},
      {"challenge without a method is plain", std_q + "&code_challenge=" + std::string(kChallenge),
       302, bad_method},
      {"method without a challenge", std_q + "&code_challenge_method=S256", 302,
       error("invalid_request", "code_challenge must be 43 base64url characters")},
      {"challenge that is not S256's shape",
       std_q + "&code_challenge=" + std::string(kChallenge.substr(1)) +
           "&code_challenge_method=S256",
       302, error("invalid_request", "code_challenge must be 43 base64url characters")},
      {"public client without PKCE",
       "client_id=" + std::string(kPublicApp) + "&redirect_uri=" + std::string(kRedirectQ) +
           "&state=xyz",
       302, required},
      {"public client with PKCE",
       "client_id=" + std::string(kPublicApp) + "&redirect_uri=" + std::string(kRedirectQ) +
           "&state=xyz" + pkce,
       200, ""},
      {"app that requires PKCE, without",
       "client_id=" + std::string(kPKCEApp) + "&redirect_uri=" + std::string(kRedirectQ) +
           "&state=xyz&scope=openid",
       302, required},
      {"prompt=none: there is never a session", std_q + "&prompt=none", 302,
       error("login_required", "the user must sign in")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both GET routes check the same parameters and must give the same status and Location for
    // each case.
    for (std::string_view route : {"/authorize", "/register"}) {
      SCOPED_TRACE(route);
      Recorder w = serve("GET", route, c.raw_query, "", kBrowser, "");
      EXPECT_EQ(w.status, c.status) << w.body;
      EXPECT_EQ(w.headers.Get("Location"), c.location);
      // Page fragments are checked only on the sign-in page; the registration page's markup is not
      // looked at here.
      if (route == "/register") continue;
      for (const auto& f : c.fragments) EXPECT_NE(w.body.find(f), std::string::npos) << f;
    }
  }
  // The form posts them back, and the code is issued with them.
  Recorder w = serve("POST", "/authorize", "", kForm, kBrowser,
                     "client_id=" + std::string(kApp) + "&redirect_uri=" + std::string(kRedirectQ) +
                         "&state=xyz&scope=profile+openid&nonce=n-1" + pkce +
                         "&email=ann%40example.com&password=right");
  // The form's scope "profile+openid" decodes + to a space, and the grant keeps the requested
  // order, "profile openid".
  ASSERT_EQ(w.status, 302) << w.body;
  EXPECT_EQ(w.headers.Get("Location"), kBack);
  ASSERT_EQ(codes_.grants.size(), 1u);
  EXPECT_EQ(codes_.grants[0].app_id, kApp);
  EXPECT_EQ(codes_.grants[0].scope, "profile openid");
  EXPECT_EQ(codes_.grants[0].nonce, "n-1");
  EXPECT_EQ(codes_.grants[0].code_challenge, kChallenge);
  // A refused request never reaches the password check.
  w = serve("POST", "/authorize", "", kJSON, "",
            json::Encode(nlohmann::ordered_json{{"client_id", kPublicApp},
                                                {"redirect_uri", kRedirect},
                                                {"state", "xyz"},
                                                {"email", "ann@example.com"},
                                                {"password", "right"}}));
  // This JSON post names the public client without PKCE. The refusal goes back to the app before
  // the password check, so the call and grant counts stay at one, from the form post above.
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.headers.Get("Location"), required);
  EXPECT_EQ(authenticator_.calls.size(), 1u);
  EXPECT_EQ(codes_.grants.size(), 1u);
}

// Matching is case-sensitive and whole-word. Runs of spaces collapse, and repeats are dropped
// after their first use, so "email openid calendar openid" gives "email openid".
TEST(GrantedScopeTest, KeepsRecognisedScopesOnce) {
  const struct {
    std::string_view requested, want;
  } cases[] = {
      {"", ""},
      {"openid", "openid"},
      {"email openid calendar openid", "email openid"},
      {"  openid   profile ", "openid profile"},
      {"OPENID", ""},
      {"openidx emails", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(grantedScope(c.requested), c.want);
  }
}

// The password check succeeds, but no Location is sent, so the browser is not sent back to the app
// without a code. The single log line shows that nothing else was logged on the way.
TEST_F(AuthorizeTest, CodeThatCannotBeIssued) {
  codes_.fail = true;
  Recorder w = serve("POST", "/authorize", "", kJSON, "", jsonBody("ann@example.com", "right"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, errorBody("failed to issue code"));
  EXPECT_EQ(w.headers.Get("Location"), "");
  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  nlohmann::json line;
  ASSERT_TRUE(json::Parse(lines[0], line));
  EXPECT_EQ(line.value("level", ""), "error");
  EXPECT_EQ(line.value("message", ""), "Failed to issue authorization code");
  EXPECT_EQ(line.value("error", ""), ErrCodeStoreDown.text);
}

TEST_F(AuthorizeTest, RegistrationPassesTheFieldsAsPosted) {
  // In a form body + decodes to a space and %20 likewise. The registrar receives the email with
  // its spaces and letter case untouched, so any trimming or lowercasing is left to it.
  Recorder w = serve("POST", "/register", "", kForm, "", form("+Ann%40Example.com+", "p%20w"));
  ASSERT_EQ(w.status, 200);
  ASSERT_EQ(registrar_.calls.size(), 1u);
  EXPECT_EQ(registrar_.calls[0].realm_id, kRealm);
  EXPECT_EQ(registrar_.calls[0].email, " Ann@Example.com ");
  EXPECT_EQ(registrar_.calls[0].password, "p w");
}

TEST_F(AuthorizeTest, ClientAddressForTheLockout) {
  struct Case {
    std::string name, peer, xff, address;
  };
  const Case cases[] = {
      {"peer", "198.51.100.2:4000", "", "198.51.100.2"},
      {"loopback proxy names the client", "127.0.0.1:5000", " 10.0.0.1 , 203.0.113.9",
       "203.0.113.9"},
      {"IPv6 loopback proxy", "[::1]:5000", "203.0.113.9", "203.0.113.9"},
      {"loopback without a forwarded address", "127.0.0.1:5000", "", "127.0.0.1"},
      {"forwarded address from elsewhere is ignored", "198.51.100.2:4000", "203.0.113.9",
       "198.51.100.2"},
      {"other loopback forms are not a proxy", "127.0.0.2:5000", "203.0.113.9", "127.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are cleared so that each case sees exactly one check.
    authenticator_.calls.clear();
    serve("POST", "/authorize", "", kForm, "", form("ann%40example.com", "right"), c.peer, c.xff);
    ASSERT_EQ(authenticator_.calls.size(), 1u);
    EXPECT_EQ(authenticator_.calls[0].address, c.address);
  }
}

// The real credential check behind the form: the refusal of a locked-out key looks like any
// other, and the key is the forwarded client's address.
TEST(AuthorizeLockoutTest, LockedOutFormLooksLikeAWrongPassword) {
  // Counts the checks that actually reach the credential store, so the test can tell a locked-out
  // refusal from a wrong password.
  class fixedCredentials final : public credentials::Credentials {
   public:
    Result<std::string> Authenticate(const Context&, std::string_view, std::string_view email,
                                     std::string_view password) override {
      ++calls;
      if (email == "ann@example.com" && password == "right") return std::string(kIdentity);
      return identity::ErrInvalidCredentials;
    }
    int calls = 0;
  };
  logs::LogCapture logs;
  fixedCredentials creds;
  // The expectations below rely on two failed attempts under one address locking it out.
  std::unique_ptr<credentials::AttemptStore> attempts =
      credentials::NewMemoryAttemptStore(2, std::chrono::minutes(10), 100);
  credentials::Lockout table(*attempts, SystemClock(), std::chrono::nanoseconds::zero());
  std::unique_ptr<credentials::Service> lockout = credentials::NewService(creds, table);
  fakeApps apps;
  fakeCodes codes;
  server::Handle submit = SubmitAuthorizeHandler(apps, *lockout, codes, *builtInPages(), 1);

  // The peer is loopback, so the lockout key is the forwarded address, not the proxy's own
  // address.
  auto post = [&](std::string_view password, std::string_view xff) {
    server::Request r;
    r.method = "POST";
    r.remote_addr = "127.0.0.1:5000";
    r.headers.Add("Content-Type", kForm);
    r.headers.Add("X-Forwarded-For", xff);
    r.body = form("ann%40example.com", password);
    Recorder w;
    submit(w, r, {});
    return w;
  };
  EXPECT_EQ(post("wrong", "203.0.113.9").status, 401);
  EXPECT_EQ(post("wrong", "203.0.113.9").status, 401);
  // The right password is still refused once the address is locked out, with the same page as a
  // wrong one. creds.calls stays at 2, which shows the check was never reached.
  Recorder locked = post("right", "203.0.113.9");
  EXPECT_EQ(locked.status, 401);
  EXPECT_NE(locked.body.find("Invalid email or password."), std::string::npos);
  EXPECT_EQ(creds.calls, 2);
  EXPECT_EQ(logs.Messages().back(), "Locked out due to many password failures");
  // Another client's attempts are counted under its own address.
  Recorder other = post("right", "198.51.100.7");
  // A new forwarded address starts with no failures, so the same account signs in and is sent back
  // to the app.
  EXPECT_EQ(other.status, 302);
  EXPECT_EQ(other.headers.Get("Location"), kBack);
}

// Pages whose templates cannot be executed.
class failingPages final : public Pages {
 public:
  Result<std::string> Login(const loginPageData&) const override { return ErrPageRender; }
  Result<std::string> Register(const registerPageData&) const override { return ErrPageRender; }
  Result<std::string> Interstitial(const interstitialPageData&) const override {
    return ErrPageRender;
  }
};

// No partial page is sent: each handler answers 500 in plain text instead. The sign-in case after
// a failure needs a wrong password so that the page is rendered.
TEST(AuthorizePagesTest, PageThatCannotBeRenderedIsNotSent) {
  fakeApps apps;
  fakeAuthenticator authenticator;
  fakeCodes codes;
  fakeRegistrar registrar;
  failingPages pages;
  struct Case {
    std::string name;
    server::Handle handle;
    std::string method, raw_query, body;
  };
  const std::string q = query(kApp, kRedirectQ, "xyz");
  const Case cases[] = {
      {"sign-in page", AuthorizeHandler(apps, pages), "GET", q, ""},
      {"sign-in page after a failure", SubmitAuthorizeHandler(apps, authenticator, codes, pages, 1),
       "POST", "", form("ann%40example.com", "wrong")},
      {"registration page", RegisterHandler(apps, pages), "GET", q, ""},
      {"interstitial", SubmitRegisterHandler(apps, registrar, pages), "POST", "",
       form("new%40example.com", "pw")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request r;
    r.method = c.method;
    r.raw_query = c.raw_query;
    // Both headers go on every case; a GET has no body, so its Content-Type does not change its
    // outcome.
    r.headers.Add("Accept", kBrowser);
    r.headers.Add("Content-Type", kForm);
    r.body = c.body;
    Recorder w;
    c.handle(w, r, {});
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.body, "internal server error\n");
  }
}

// Keys are sorted, but a repeated key keeps its values in their original order. Spaces in the
// state become + and reserved bytes are percent-encoded. An undecodable parameter is dropped, and
// a URI that does not parse comes back unchanged.
TEST(BuildRedirectTest, AddsCodeAndState) {
  struct Case {
    std::string name, uri, state, want;
  };
  const Case cases[] = {
      {"no query", "https://app.example/cb", "s", "https://app.example/cb?code=c&state=s"},
      {"existing parameters stay, keys sorted", "https://app.example/cb?z=1&a=2", "s",
       "https://app.example/cb?a=2&code=c&state=s&z=1"},
      {"code and state are replaced", "https://app.example/cb?state=old&code=old&state=x", "s",
       "https://app.example/cb?code=c&state=s"},
      {"repeated parameter keeps its order", "https://app.example/cb?b=2&b=1", "s",
       "https://app.example/cb?b=2&b=1&code=c&state=s"},
      {"state is encoded", "https://app.example/cb", "a b&c=d/\xC3\xA9#",
       "https://app.example/cb?code=c&state=a+b%26c%3Dd%2F%C3%A9%23"},
      {"fragment stays at the end", "https://app.example/cb?x=1#top", "s",
       "https://app.example/cb?code=c&state=s&x=1#top"},
      {"port and path stay", "http://localhost:3000/auth/callback", "s",
       "http://localhost:3000/auth/callback?code=c&state=s"},
      {"empty query", "https://app.example/cb?", "s", "https://app.example/cb?code=c&state=s"},
      {"undecodable parameter is dropped", "https://app.example/cb?x=%zz&y=1", "s",
       "https://app.example/cb?code=c&state=s&y=1"},
      {"control character: unchanged", "https://app.example/c\nb", "s", "https://app.example/c\nb"},
      {"bad escape in the path: unchanged", "https://app.example/%zz", "s",
       "https://app.example/%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The code is the fixed "c" in every case, so only the URI and the state vary.
    EXPECT_EQ(buildRedirect(c.uri, "c", c.state), c.want);
  }
}

}  // namespace
}  // namespace velmo::oauth
