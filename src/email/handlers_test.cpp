/*
 * Exercises the email link handlers by calling each server::Handle directly with a recorded
 * response. In-memory fakes stand behind every collaborator; they record what they are asked and
 * can be switched to fail. Before each table row the fixture's reset() rebuilds all fakes, so
 * every case starts with one open verification token "v-good" and one open reset token "r-good".
 * Each case sets its failure switches after reset() and before the request, then checks the answer
 * with expectAnswer. It also checks what the fakes recorded and the captured log messages. Pages
 * are matched by fragments, while JSON and plain text are compared whole.
 */
#include "email/handlers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "email/errors.hpp"
#include "identity/errors.hpp"
#include "servicekit/logs/capture.hpp"
#include "servicekit/server/router_testing.hpp"

namespace velmo::email {
namespace {

using server::testing::Recorder;

// Any fake told to fail returns this error, and FailureLinesCarryWhatIsKnown checks that its text
// is what the log line's error field carries.
inline constexpr Error ErrStoreDown{"connection refused"};
// fakeApps returns this for every app id other than kApp, and the handler must answer it the same
// way as a lookup failure.
inline constexpr Error ErrNoApp{"app not found"};

// Fixed ids the fakes compare against. Each good token resolves to kRealm and kIdentity, so
// recorded calls read "kRealm/kIdentity/…".
constexpr std::string_view kRealm = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kIdentity = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kApp = "33333333-3333-4333-8333-333333333333";

// kHTML and kJSON are compared exactly against the answer's Content-Type. kBrowser is a mixed
// Accept header with other types after text/html, so handlers must still choose a page from it.
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kBrowser = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8";

// Open tokens of both purposes; a consumed token is gone. `fail` replaces every answer.
class fakeTokens final : public TokenVerifier, public ResetConsumer {
 public:
  // Verification and reset tokens live in separate maps, so a reset token presented here finds
  // nothing and fails with ErrTokenInvalid, and the reverse holds in ConsumeReset.
  Result<TokenOwner> Verify(const Context&, std::string_view token) override {
    return take(verification, token);
  }
  Result<TokenOwner> ConsumeReset(const Context&, std::string_view token) override {
    return take(reset, token);
  }
  // Open tokens by value. Lookups take string_view keys through std::less<>, with no temporary
  // string.
  std::map<std::string, TokenOwner, std::less<>> verification;
  std::map<std::string, TokenOwner, std::less<>> reset;
  // When set, every lookup returns this status instead of consulting the maps, so a failing store
  // leaves its token open.
  std::optional<Status> fail;
  // Every token presented, in order, including empty ones and ones answered by `fail`. Tests
  // compare it to learn whether, and with what, a handler reached the store.
  std::vector<std::string> presented;

 private:
  // Records first, then applies `fail`, then finds and erases, so a token succeeds exactly once
  // and a second presentation gets ErrTokenInvalid.
  Result<TokenOwner> take(std::map<std::string, TokenOwner, std::less<>>& open,
                          std::string_view token) {
    // Recorded before the fail check, so a store-failure case still shows the token was presented.
    presented.emplace_back(token);
    if (fail) return *fail;
    auto it = open.find(token);
    if (it == open.end()) return ErrTokenInvalid;
    TokenOwner owner = it->second;
    // Erasing makes each token single use; TokenIsSingleUseOnTheHostedPage depends on this.
    open.erase(it);
    return owner;
  }
};

class fakeMarker final : public Marker {
 public:
  // Records "realm/identity" on every call, failing or not. SubmitVerifyEmail uses this to see
  // that marking was attempted even when it failed.
  Status MarkEmailVerified(const Context&, std::string_view realm_id,
                           std::string_view identity_id) override {
    marked.push_back(std::string(realm_id) + "/" + std::string(identity_id));
    return fail;
  }
  // Left default, marking succeeds; the tests set it to ErrStoreDown to make marking fail.
  Status fail;
  std::vector<std::string> marked;
};

// "Hashes" a password into itself, so a recorded reset shows the password it was for.
class fakeResetter final : public PasswordResetter {
 public:
  // hash_fail is checked first, so an overloaded hash returns before ApplyReset can record
  // anything.
  Result<std::string> HashNewPassword(const Context&, std::string_view new_password) override {
    if (!hash_fail.ok()) return hash_fail;
    return std::string(new_password);
  }
  // Records "realm/identity/hash" even when `fail` is set, so a failing reset still shows the
  // password it was for.
  Status ApplyReset(const Context&, std::string_view realm_id, std::string_view identity_id,
                    std::string_view password_hash) override {
    resets.push_back(std::string(realm_id) + "/" + std::string(identity_id) + "/" +
                     std::string(password_hash));
    return fail;
  }
  // FullHashingQueueLeavesTheLinkWorking sets this to identity::ErrHashOverloaded, then clears it
  // with {} for the retry.
  Status hash_fail;
  Status fail;
  std::vector<std::string> resets;
};

class fakeApps final : public AppDirectory {
 public:
  // Only kApp is known. Its display name holds <, & and >, and the ForgotPassword expectations
  // show the sender receives it unescaped.
  Result<AppRealm> RealmForApp(const Context&, std::string_view app_id) override {
    if (fail) return *fail;
    if (app_id == kApp) return AppRealm{std::string(kRealm), "Shop <&> Co"};
    return ErrNoApp;
  }
  std::optional<Status> fail;
};

class fakeLocator final : public IdentityLocator {
 public:
  Result<std::optional<std::string>> FindByEmail(const Context&, std::string_view realm_id,
                                                 std::string_view email) override {
    // `fail` replaces every answer, including for the known address.
    if (fail) return *fail;
    if (realm_id == kRealm && email == "ada@example.com") {
      return std::optional<std::string>(std::string(kIdentity));
    }
    // A miss is an empty optional rather than an error, so the handler takes its no-account path
    // instead of failing.
    return std::optional<std::string>();
  }
  std::optional<Status> fail;
};

class fakeSender final : public ResetSender {
 public:
  // Records "realm/identity/email/app" and returns `fail`, letting a case check that a mail
  // failure is logged but not reported.
  Status SendReset(const Context&, std::string_view realm_id, std::string_view identity_id,
                   std::string_view email, std::string_view app_name) override {
    sent.push_back(std::string(realm_id) + "/" + std::string(identity_id) + "/" +
                   std::string(email) + "/" + std::string(app_name));
    return fail;
  }
  Status SendNoReset(const Context&, std::string_view email, std::string_view app_name) override {
    // The "no reset/" prefix lets ForgotPassword cases tell which path ran. This path never fails.
    sent.push_back("no reset/" + std::string(email) + "/" + std::string(app_name));
    return OkStatus();
  }
  Status fail;
  std::vector<std::string> sent;
};

// Every page fails to render.
class brokenPages final : public Pages {
 public:
  // Every render returns ErrPageRender, so any handler that reaches a page must fall back to its
  // plain-text 500.
  Result<std::string> Verify(const resetPageData&) const override { return ErrPageRender; }
  Result<std::string> VerifyDone() const override { return ErrPageRender; }
  Result<std::string> Reset(const resetPageData&) const override { return ErrPageRender; }
  Result<std::string> ResetDone() const override { return ErrPageRender; }
  Result<std::string> Error(const errorPageData&) const override { return ErrPageRender; }
};

// What an answer must be: JSON or plain text compared whole, or a page holding every fragment.
struct answer {
  // Expected status, compared exactly.
  int status;
  std::string_view content_type;
  // Compared whole, trailing newline included, whenever content_type is not kHTML.
  std::string body;                    // the whole body, for JSON and plain text
  std::vector<std::string> fragments;  // for pages
};

// Builds a JSON expectation: Content-Type kJSON and the exact body.
answer json(int status, std::string body) { return {status, kJSON, std::move(body), {}}; }
// Builds a page expectation: the body is left empty and only the fragments are checked.
answer page(int status, std::vector<std::string> fragments) {
  return {status, kHTML, "", std::move(fragments)};
}

// Content-Type must match exactly. For anything but kHTML the body must match whole. A page must
// begin with the doctype and contain each fragment; page(200, {verifyDone()}) passes any full page
// holding "<h1>Email verified</h1>".
void expectAnswer(const Recorder& w, const answer& want) {
  EXPECT_EQ(w.status, want.status);
  EXPECT_EQ(w.headers.Get("Content-Type"), want.content_type);
  if (want.content_type != kHTML) {
    EXPECT_EQ(w.body, want.body);
    return;
  }
  // Streaming the body into the failure message shows the whole page when a fragment check fails.
  EXPECT_TRUE(w.body.starts_with("<!DOCTYPE html>")) << w.body;
  for (const std::string& f : want.fragments) {
    EXPECT_NE(w.body.find(f), std::string::npos) << "missing " << f << " in\n" << w.body;
  }
}

// Headings and markup the templates from NewPages must produce; they are matched as substrings.
std::string verifyDone() { return "<h1>Email verified</h1>"; }
std::string resetDone() { return "<h1>Password updated</h1>"; }
// Takes the value already HTML-escaped, so a case passes the escaped form it expects to find in
// the page.
std::string hiddenToken(std::string_view escaped) {
  return "<input type=\"hidden\" name=\"token\" value=\"" + std::string(escaped) + "\">";
}
// Exact alert markup. LinkPagesOnlyShowTheTokenAndConsumeNothing also checks that role="alert"
// never appears on a plain link page.
std::string alert(std::string_view text) {
  return "<p class=\"alert\" role=\"alert\">" + std::string(text) + "</p>";
}

// One request to a handler: target, Content-Type, body and Accept.
struct request {
  // May carry a query string; serve hands it to MakeRequest unchanged.
  std::string target;
  // An empty content_type or accept leaves that header unset; it is not sent empty.
  std::string_view content_type;
  std::string body;
  std::string_view accept;
};

class EmailHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Real templates from NewPages, so fragments are checked against what the handlers actually
    // render. The ASSERT stops the test before pages_ would be dereferenced empty.
    Result<std::unique_ptr<Pages>> made = NewPages();
    ASSERT_TRUE(made.ok()) << made.status().text();
    pages_ = std::move(*made);
    reset();
  }

  // Fresh collaborators: one open token of each purpose, nothing failing, nothing recorded.
  void reset() {
    // Assigns into the existing members instead of replacing them, so handles built earlier
    // against tokens_ or resetter_ see the fresh state.
    tokens_ = fakeTokens();
    const TokenOwner owner{std::string(kRealm), std::string(kIdentity)};
    // Both tokens map to the same owner, so a success in either flow records "kRealm/kIdentity".
    tokens_.verification["v-good"] = owner;
    tokens_.reset["r-good"] = owner;
    marker_ = fakeMarker();
    resetter_ = fakeResetter();
    apps_ = fakeApps();
    locator_ = fakeLocator();
    sender_ = fakeSender();
  }

  // The handle is invoked directly with an empty third argument; no router runs, so the target's
  // path does not select the handler.
  Recorder serve(const server::Handle& handle, const request& q, std::string_view method) {
    server::Request r = server::testing::MakeRequest(method, q.target);
    // Headers are set only when non-empty, which is how cases with "" test a request that has no
    // Accept or no Content-Type.
    if (!q.content_type.empty()) r.headers.Set("Content-Type", q.content_type);
    if (!q.accept.empty()) r.headers.Set("Accept", q.accept);
    r.body = q.body;
    Recorder w;
    handle(w, r, {});
    return w;
  }
  // Every submit test goes through here. PageThatFailsToRenderIsAPlain500 also posts to the GET
  // form handlers.
  Recorder post(const server::Handle& handle, const request& q) { return serve(handle, q, "POST"); }

  // Held by pointer because NewPages returns one. It must outlive the handles built from *pages_
  // in each test.
  std::unique_ptr<Pages> pages_;
  fakeTokens tokens_;
  fakeMarker marker_;
  fakeResetter resetter_;
  fakeApps apps_;
  fakeLocator locator_;
  fakeSender sender_;
};

TEST_F(EmailHandlersTest, LinkPagesOnlyShowTheTokenAndConsumeNothing) {
  struct formCase {
    std::string name;
    server::Handle handle;
    request q;
    answer want;
  };
  const std::vector<formCase> cases = {
      {"verify page",
       VerifyEmailFormHandler(*pages_),
       {"/verify-email?token=v-good", "", "", kBrowser},
       page(200, {"<h1>Confirm your email</h1>", hiddenToken("v-good")})},
      {"verify json",
       VerifyEmailFormHandler(*pages_),
       {"/verify-email?token=v-good", "", "", "application/json"},
       json(200, "{\"token\":\"v-good\"}\n")},
      {"verify json without token",
       VerifyEmailFormHandler(*pages_),
       {"/verify-email", "", "", ""},
       json(200, "{\"token\":\"\"}\n")},
      {"reset page",
       ResetPasswordFormHandler(*pages_),
       {"/reset-password?token=r-good", "", "", "text/html"},
       page(200, {"<h1>Set a new password</h1>", hiddenToken("r-good")})},
      {"reset page with hostile token",
       ResetPasswordFormHandler(*pages_),
       {"/reset-password?token=%22%3E%3Cscript%3E", "", "", kBrowser},
       page(200, {hiddenToken("&quot;&gt;&lt;script&gt;")})},
      {"reset json escapes markup",
       ResetPasswordFormHandler(*pages_),
       {"/reset-password?token=%3Cb%3E", "", "", ""},
       json(200, "{\"token\":\"\\u003cb\\u003e\"}\n")},
  };
  // After each case the body must hold no raw <script> and no alert markup, whatever the token.
  for (const formCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = serve(c.handle, c.q, "GET");
    expectAnswer(w, c.want);
    EXPECT_EQ(w.body.find("<script>"), std::string::npos);
    EXPECT_EQ(w.body.find("role=\"alert\""), std::string::npos);
  }
  // All six GETs together must leave both open tokens in place, since these pages only show the
  // token.
  EXPECT_EQ(tokens_.verification.count("v-good"), 1u);
  EXPECT_EQ(tokens_.reset.count("r-good"), 1u);
}

TEST_F(EmailHandlersTest, SubmitVerifyEmail) {
  // The browser answer for every token problem, whether the token is unknown, empty or
  // undecodable.
  const answer problem =
      page(400, {"<h1>Verification link problem</h1>",
                 "<p>This email verification link is invalid or has expired. Request a new "
                 "one.</p>"});
  // The request goes to /verify-email unless the case names another target; the token store
  // sees the one token `presented`.
  struct verifyCase {
    std::string name;
    std::string_view content_type;
    std::string body;
    std::string_view accept;
    answer want;
    // The one token the store must see. Even a request with no usable token presents "" exactly
    // once.
    std::string presented;
    std::string logged = {};
    std::optional<Status> tokens_fail = {};
    Status marker_fail = {};
    // The query is never the token source for this handler; one case puts v-good only in the
    // target to prove it.
    std::string target = "/verify-email";
  };
  // With the 1024-x pad the body runs past kVerifyBodyLimit (1024), so it is treated as
  // undecodable and the store sees an empty token.
  const std::string long_form = "token=v-good&pad=" + std::string(1024, 'x');
  const std::string json_good = "{\"token\":\"v-good\"}";
  const answer done = page(200, {verifyDone()});
  const answer verified_json = json(200, "{\"email_verified\":true}\n");
  const answer invalid = json(400, "{\"error\":\"invalid or expired token\"}\n");
  const answer failed = json(500, "{\"error\":\"failed to verify\"}\n");
  // A Content-Type with parameters must still be read as a form.
  const std::string_view form_utf8 = "application/x-www-form-urlencoded; charset=utf-8";
  // The answer type follows Accept only. Token problems are a page for browsers and 400 JSON
  // otherwise. Store and marker failures are always 500 JSON, even for a browser.
  const std::vector<verifyCase> cases = {
      {"form from a browser", kForm, "token=v-good", kBrowser, done, "v-good"},
      {"json body, json answer", kJSON, json_good, "", verified_json, "v-good"},
      {"the answer follows Accept, not the body", kForm, "token=v-good", kJSON, verified_json,
       "v-good"},
      {"form type with parameters", form_utf8, "token=v-good", "", verified_json, "v-good"},
      {"unknown token, browser", kForm, "token=nope", kBrowser, problem, "nope"},
      {"unknown token, json", kJSON, "{\"token\":\"nope\"}", "", invalid, "nope"},
      {"empty token is tried and fails", kForm, "", "", invalid, ""},
      {"the query is not read for a form", kForm, "", kBrowser, problem, "", "", std::nullopt,
       OkStatus(), "/verify-email?token=v-good"},
      {"undecodable json leaves the token empty", kJSON, "{\"token\":", "", invalid, ""},
      {"form past the limit", kForm, long_form, "", invalid, ""},
      {"token store failure is json even for a browser", kForm, "token=v-good", kBrowser, failed,
       "v-good", "Failed to verify email token", ErrStoreDown},
      {"marking fails", kForm, "token=v-good", kBrowser, failed, "v-good",
       "Failed to mark identity email verified", std::nullopt, ErrStoreDown},
  };
  for (const verifyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // reset() before setting the switches, so each row starts with v-good open and nothing
    // failing.
    reset();
    tokens_.fail = c.tokens_fail;
    marker_.fail = c.marker_fail;
    logs::LogCapture logs;
    Recorder w = post(SubmitVerifyEmailHandler(*pages_, tokens_, marker_),
                      {c.target, c.content_type, c.body, c.accept});
    expectAnswer(w, c.want);
    // Exactly one presentation per request: the hosted submit does not skip an empty token.
    EXPECT_EQ(tokens_.presented, std::vector<std::string>{c.presented});
    EXPECT_EQ(logs.Messages(),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    // Marking happens only after the token resolves, so it is recorded when the answer is 200 or
    // when the marker itself was set to fail. In "marking fails" the answer is 500 yet marked
    // holds "kRealm/kIdentity".
    const bool verified = w.status == 200 || !c.marker_fail.ok();
    EXPECT_EQ(marker_.marked, verified ? std::vector<std::string>{std::string(kRealm) + "/" +
                                                                  std::string(kIdentity)}
                                       : std::vector<std::string>{});
  }
}

TEST_F(EmailHandlersTest, TokenIsSingleUseOnTheHostedPage) {
  // One handle posted twice. The fake erased v-good on the first success, so the second post gets
  // the 400 problem page.
  const server::Handle h = SubmitVerifyEmailHandler(*pages_, tokens_, marker_);
  expectAnswer(post(h, {"/verify-email", kForm, "token=v-good", kBrowser}),
               page(200, {verifyDone()}));
  expectAnswer(post(h, {"/verify-email", kForm, "token=v-good", kBrowser}),
               page(400, {"<h1>Verification link problem</h1>"}));
}

// Unlike the hosted submit, the API refuses a missing, empty, non-text, undecodable or oversized
// token with "token is required" before touching the store (consulted false). Extra fields such as
// "other" are ignored.
TEST_F(EmailHandlersTest, VerifyAPI) {
  struct apiCase {
    std::string name;
    std::string body;
    std::optional<Status> tokens_fail;
    Status marker_fail;
    answer want;
    bool consulted;
    std::vector<std::string> logged;
  };
  const answer required = json(400, "{\"error\":\"token is required\"}\n");
  const std::vector<apiCase> cases = {
      {"valid",
       "{\"token\":\"v-good\",\"other\":1}",
       {},
       {},
       json(200, "{\"email_verified\":true}\n"),
       true,
       {}},
      {"no token", "{}", {}, {}, required, false, {}},
      {"empty token", "{\"token\":\"\"}", {}, {}, required, false, {}},
      {"token not text", "{\"token\":7}", {}, {}, required, false, {}},
      {"not json", "token=v-good", {}, {}, required, false, {}},
      {"empty body", "", {}, {}, required, false, {}},
      {"past the limit",
       "{\"token\":\"v-good\",\"pad\":\"" + std::string(1024, 'x') + "\"}",
       {},
       {},
       required,
       false,
       {}},
      {"reset token is not a verification token",
       "{\"token\":\"r-good\"}",
       {},
       {},
       json(400, "{\"error\":\"invalid or expired token\"}\n"),
       true,
       {}},
      {"token store failure",
       "{\"token\":\"v-good\"}",
       ErrStoreDown,
       {},
       json(500, "{\"error\":\"failed to verify\"}\n"),
       true,
       {"Failed to verify email token"}},
      {"marking fails",
       "{\"token\":\"v-good\"}",
       {},
       ErrStoreDown,
       json(500, "{\"error\":\"failed to verify\"}\n"),
       true,
       {"Failed to mark identity email verified"}},
  };
  for (const apiCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    tokens_.fail = c.tokens_fail;
    marker_.fail = c.marker_fail;
    // Captured per case, so each row's messages are compared on their own.
    logs::LogCapture logs;
    // Accept asks for HTML: the API answers JSON regardless.
    expectAnswer(
        post(VerifyHandler(tokens_, marker_), {"/api/v1/verify-email", kJSON, c.body, kBrowser}),
        c.want);
    // consulted is checked through presented, so a refused request must never reach the store, not
    // even with an empty token.
    EXPECT_EQ(!tokens_.presented.empty(), c.consulted);
    EXPECT_EQ(logs.Messages(), c.logged);
  }
}

// Covers the hosted reset submit. The token and new_password are checked before the token is
// presented. A missing token gets the "missing its token" page or the JSON invalid answer. A short
// password redraws the reset page with the alert and the same hidden token for browsers, or
// returns "token and password are required" as JSON.
TEST_F(EmailHandlersTest, SubmitResetPassword) {
  const std::string missing = "<p>This reset link is missing its token. Request a new one.</p>";
  const std::string invalid =
      "<p>This password reset link is invalid or has expired. Request a new one.</p>";
  // Counted in characters: seven two-byte code points (fourteen bytes) are refused and eight
  // (sixteen bytes) pass, so bytes only count toward the 72-byte maximum.
  const std::string too_short =
      alert("Please choose a password of at least 8 characters (at most 72 bytes).");
  const answer invalid_json = json(400, "{\"error\":\"invalid or expired token\"}\n");
  struct resetCase {
    std::string name;
    request q;
    std::optional<Status> tokens_fail;
    Status resetter_fail;
    answer want;
    std::vector<std::string> presented;
    std::vector<std::string> resets;
    std::vector<std::string> logged;
  };
  // The fake hash is the password, so each expected reset is this prefix followed by the submitted
  // password; "correct+horse" from a form is recorded as "correct horse".
  const std::string applied = std::string(kRealm) + "/" + std::string(kIdentity) + "/";
  const std::vector<resetCase> cases = {
      {"form from a browser",
       {"/reset-password", kForm, "token=r-good&new_password=correct+horse", kBrowser},
       {},
       {},
       page(200, {resetDone()}),
       {"r-good"},
       {applied + "correct horse"},
       {}},
      {"json body, json answer",
       {"/reset-password", kJSON, "{\"token\":\"r-good\",\"new_password\":\"12345678\"}", ""},
       {},
       {},
       json(200, "{\"status\":\"password reset\"}\n"),
       {"r-good"},
       {applied + "12345678"},
       {}},
      {"no token, json",
       {"/reset-password", kForm, "new_password=12345678", ""},
       {},
       {},
       invalid_json,
       {},
       {},
       {}},
      {"no token, browser",
       {"/reset-password", kForm, "new_password=12345678", kBrowser},
       {},
       {},
       page(400, {"<h1>Reset link problem</h1>", missing}),
       {},
       {},
       {}},
      {"seven characters, browser keeps the token",
       {"/reset-password", kForm, "token=r-good&new_password=1234567", kBrowser},
       {},
       {},
       page(400, {"<h1>Set a new password</h1>", too_short, hiddenToken("r-good")}),
       {},
       {},
       {}},
      {"seven code points in fourteen bytes",
       {"/reset-password", kForm,
        "token=r-good&new_password=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", kBrowser},
       {},
       {},
       page(400, {too_short}),
       {},
       {},
       {}},
      {"eight code points in sixteen bytes",
       {"/reset-password", kForm,
        "token=r-good&new_password=%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9%C3%A9", ""},
       {},
       {},
       json(200, "{\"status\":\"password reset\"}\n"),
       {"r-good"},
       {applied + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
       {}},
      {"seven characters, json",
       {"/reset-password", kForm, "token=r-good&new_password=1234567", ""},
       {},
       {},
       json(400, "{\"error\":\"token and password are required\"}\n"),
       {},
       {},
       {}},
      {"the api's field name does not count here",
       {"/reset-password", kJSON, "{\"token\":\"r-good\",\"password\":\"12345678\"}", ""},
       {},
       {},
       json(400, "{\"error\":\"token and password are required\"}\n"),
       {},
       {},
       {}},
      {"hostile token comes back escaped",
       {"/reset-password", kForm, "token=%22%3E%3Cscript%3E&new_password=x", kBrowser},
       {},
       {},
       page(400, {hiddenToken("&quot;&gt;&lt;script&gt;")}),
       {},
       {},
       {}},
      {"unknown token, browser",
       {"/reset-password", kForm, "token=nope&new_password=12345678", kBrowser},
       {},
       {},
       page(400, {"<h1>Reset link problem</h1>", invalid}),
       {"nope"},
       {},
       {}},
      {"verification token, json",
       {"/reset-password", kForm, "token=v-good&new_password=12345678", ""},
       {},
       {},
       invalid_json,
       {"v-good"},
       {},
       {}},
      {"token store failure is json even for a browser",
       {"/reset-password", kForm, "token=r-good&new_password=12345678", kBrowser},
       ErrStoreDown,
       {},
       json(500, "{\"error\":\"failed to reset password\"}\n"),
       {"r-good"},
       {},
       {"Failed to consume reset token"}},
      {"reset fails after the token was spent",
       {"/reset-password", kForm, "token=r-good&new_password=12345678", kBrowser},
       {},
       ErrStoreDown,
       json(500, "{\"error\":\"failed to reset password\"}\n"),
       {"r-good"},
       {applied + "12345678"},
       {"Failed to apply password reset"}},
      {"form past the limit",
       {"/reset-password", kForm,
        "token=r-good&new_password=12345678&pad=" + std::string(4096, 'x'), ""},
       {},
       {},
       invalid_json,
       {},
       {},
       {}},
  };
  // A fresh handle per row over freshly reset fakes. Only the store and reset failure switches
  // vary.
  for (const resetCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    tokens_.fail = c.tokens_fail;
    resetter_.fail = c.resetter_fail;
    logs::LogCapture logs;
    Recorder w = post(SubmitResetPasswordHandler(*pages_, tokens_, resetter_), c.q);
    expectAnswer(w, c.want);
    // Holds on every row, including the hostile token, which is echoed only as its escaped form.
    EXPECT_EQ(w.body.find("<script>"), std::string::npos);
    // An empty vector here proves the token was never presented, so the link still works.
    EXPECT_EQ(tokens_.presented, c.presented);
    EXPECT_EQ(resetter_.resets, c.resets);
    EXPECT_EQ(logs.Messages(), c.logged);
  }
}

TEST_F(EmailHandlersTest, ShortPasswordLeavesTheLinkWorking) {
  const server::Handle h = SubmitResetPasswordHandler(*pages_, tokens_, resetter_);
  // "short" is five characters. The refusal redraws the form with r-good and leaves the token
  // open, so the next post with eleven characters succeeds on the same link.
  expectAnswer(post(h, {"/reset-password", kForm, "token=r-good&new_password=short", kBrowser}),
               page(400, {hiddenToken("r-good")}));
  expectAnswer(
      post(h, {"/reset-password", kForm, "token=r-good&new_password=long+enough", kBrowser}),
      page(200, {resetDone()}));
}

// While the hashing queue is full (a sign-in flood) a reset is refused with the overload answer
// and its link stays good for the next try, on the hosted form and on the API alike.
TEST_F(EmailHandlersTest, FullHashingQueueLeavesTheLinkWorking) {
  // Both handlers must answer an overloaded hash this way, with Retry-After "1".
  const answer overloaded = json(503, "{\"error\":\"service overloaded\"}\n");
  const struct {
    std::string name;
    server::Handle handle;
    request q;
    answer done;
  } cases[] = {
      {"hosted form",
       SubmitResetPasswordHandler(*pages_, tokens_, resetter_),
       {"/reset-password", kForm, "token=r-good&new_password=long+enough", kBrowser},
       page(200, {resetDone()})},
      {"API",
       ResetPasswordHandler(tokens_, resetter_),
       {"/api/v1/reset-password", kJSON, R"({"token":"r-good","password":"long enough"})", ""},
       json(200, "{\"status\":\"password reset\"}\n")},
  };
  // The handles in cases[] were built once. reset() refills the same fakes in place, so each case
  // starts with r-good open again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    resetter_.hash_fail = identity::ErrHashOverloaded;
    // The refusal only leaves r-good usable if hashing comes before the token is consumed, which
    // the retry below relies on.
    const Recorder refused = post(c.handle, c.q);
    expectAnswer(refused, overloaded);
    EXPECT_EQ(refused.headers.Get("Retry-After"), "1");
    // Cleared with a default Status. The same request must then succeed with the same token.
    resetter_.hash_fail = {};
    expectAnswer(post(c.handle, c.q), c.done);
  }
}

TEST_F(EmailHandlersTest, ResetPasswordAPI) {
  // One answer for every unusable body: missing fields, wrong types, not an object, or past
  // kResetBodyLimit.
  const answer required = json(400, "{\"error\":\"token and password are required\"}\n");
  struct apiCase {
    std::string name;
    std::string body;
    std::optional<Status> tokens_fail;
    Status resetter_fail;
    answer want;
    std::vector<std::string> resets;
    std::vector<std::string> logged;
  };
  const std::string applied = std::string(kRealm) + "/" + std::string(kIdentity) + "/";
  // The "seven characters" and "73 bytes" rows set the store to fail. They still answer 400 with
  // no log line, which shows the password is checked before the store is reached. The API reads
  // "password"; "new_password" counts as missing.
  const std::vector<apiCase> cases = {
      {"eight characters",
       "{\"token\":\"r-good\",\"password\":\"12345678\"}",
       {},
       {},
       json(200, "{\"status\":\"password reset\"}\n"),
       {applied + "12345678"},
       {}},
      // Refused before the token is presented, so the link stays usable.
      {"seven characters",
       "{\"token\":\"r-good\",\"password\":\"1234567\"}",
       ErrStoreDown,
       {},
       required,
       {},
       {}},
      {"73 bytes",
       "{\"token\":\"r-good\",\"password\":\"" + std::string(73, 'p') + "\"}",
       ErrStoreDown,
       {},
       required,
       {},
       {}},
      {"no password", "{\"token\":\"r-good\"}", {}, {}, required, {}, {}},
      {"no token", "{\"password\":\"12345678\"}", {}, {}, required, {}, {}},
      {"hosted field name",
       "{\"token\":\"r-good\",\"new_password\":\"12345678\"}",
       {},
       {},
       required,
       {},
       {}},
      {"password not text",
       "{\"token\":\"r-good\",\"password\":12345678}",
       {},
       {},
       required,
       {},
       {}},
      {"not an object", "[\"r-good\"]", {}, {}, required, {}, {}},
      {"past the limit",
       "{\"token\":\"r-good\",\"password\":\"" + std::string(4096, 'x') + "\"}",
       {},
       {},
       required,
       {},
       {}},
      {"unknown token",
       "{\"token\":\"nope\",\"password\":\"12345678\"}",
       {},
       {},
       json(400, "{\"error\":\"invalid or expired token\"}\n"),
       {},
       {}},
      {"token store failure",
       "{\"token\":\"r-good\",\"password\":\"12345678\"}",
       ErrStoreDown,
       {},
       json(500, "{\"error\":\"failed to reset password\"}\n"),
       {},
       {"Failed to consume reset token"}},
      {"reset fails",
       "{\"token\":\"r-good\",\"password\":\"12345678\"}",
       {},
       ErrStoreDown,
       json(500, "{\"error\":\"failed to reset password\"}\n"),
       {applied + "12345678"},
       {"Failed to apply password reset"}},
  };
  for (const apiCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    tokens_.fail = c.tokens_fail;
    resetter_.fail = c.resetter_fail;
    logs::LogCapture logs;
    expectAnswer(post(ResetPasswordHandler(tokens_, resetter_),
                      {"/api/v1/reset-password", kJSON, c.body, ""}),
                 c.want);
    // No reset is recorded unless the token resolved. "reset fails" records one and then answers
    // 500.
    EXPECT_EQ(resetter_.resets, c.resets);
    EXPECT_EQ(logs.Messages(), c.logged);
  }
}

TEST_F(EmailHandlersTest, ForgotPassword) {
  // Known address, unknown address and mail failure all answer this, so the response never shows
  // whether an account exists.
  const answer ok = json(200, "{\"status\":\"ok\"}\n");
  const answer required = json(400, "{\"error\":\"app and email are required\"}\n");
  // The exact string fakeSender records for Ada, with the app name raw.
  const std::string ada_mail =
      std::string(kRealm) + "/" + std::string(kIdentity) + "/ada@example.com/Shop <&> Co";
  struct forgotCase {
    std::string name;
    std::string body;
    std::optional<Status> apps_fail;
    std::optional<Status> locator_fail;
    Status sender_fail;
    answer want;
    std::vector<std::string> sent;
    std::vector<std::string> logged;
  };
  const std::string ada = "{\"app\":\"" + std::string(kApp) + "\",\"email\":\"ada@example.com\"}";
  // An unknown app and an app lookup failure both answer 400 "unknown app" with nothing sent or
  // logged. Only an identity lookup failure answers 500. A failing SendReset is logged and still
  // answered ok.
  const std::vector<forgotCase> cases = {
      {"known address", ada, {}, {}, {}, ok, {ada_mail}, {}},
      {"unknown address answers the same after the same work",
       "{\"app\":\"" + std::string(kApp) + "\",\"email\":\"bob@example.com\"}",
       {},
       {},
       {},
       ok,
       {"no reset/bob@example.com/Shop <&> Co"},
       {}},
      {"address compared exactly",
       "{\"app\":\"" + std::string(kApp) + "\",\"email\":\"Ada@example.com\"}",
       {},
       {},
       {},
       ok,
       {"no reset/Ada@example.com/Shop <&> Co"},
       {}},
      {"mail failure changes nothing in the answer",
       ada,
       {},
       {},
       ErrStoreDown,
       ok,
       {ada_mail},
       {"Failed to send password reset email"}},
      {"unknown app",
       "{\"app\":\"nope\",\"email\":\"ada@example.com\"}",
       {},
       {},
       {},
       json(400, "{\"error\":\"unknown app\"}\n"),
       {},
       {}},
      {"app lookup failure looks like an unknown app",
       ada,
       ErrStoreDown,
       {},
       {},
       json(400, "{\"error\":\"unknown app\"}\n"),
       {},
       {}},
      {"identity lookup failure",
       ada,
       {},
       ErrStoreDown,
       {},
       json(500, "{\"error\":\"failed to process request\"}\n"),
       {},
       {"Failed to look up identity for password reset"}},
      {"no app", "{\"email\":\"ada@example.com\"}", {}, {}, {}, required, {}, {}},
      {"no email", "{\"app\":\"" + std::string(kApp) + "\"}", {}, {}, {}, required, {}, {}},
      {"not json", "app=x&email=y", {}, {}, {}, required, {}, {}},
      {"past the limit",
       "{\"app\":\"" + std::string(kApp) + "\",\"email\":\"ada@example.com\",\"pad\":\"" +
           std::string(4096, 'x') + "\"}",
       {},
       {},
       {},
       required,
       {},
       {}},
  };
  for (const forgotCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    apps_.fail = c.apps_fail;
    locator_.fail = c.locator_fail;
    sender_.fail = c.sender_fail;
    logs::LogCapture logs;
    expectAnswer(post(ForgotPasswordHandler(apps_, locator_, sender_),
                      {"/api/v1/forgot-password", kJSON, c.body, ""}),
                 c.want);
    // sent distinguishes the two paths: "no reset/…" for an address without an account, the
    // realm/identity form otherwise.
    EXPECT_EQ(sender_.sent, c.sent);
    EXPECT_EQ(logs.Messages(), c.logged);
  }
}

// Each failure line carries the error, and the realm (and identity) once they are known; the
// address itself stays out of the log.
TEST_F(EmailHandlersTest, FailureLinesCarryWhatIsKnown) {
  const std::string ada = "{\"app\":\"" + std::string(kApp) + "\",\"email\":\"ada@example.com\"}";
  struct lineCase {
    std::string name;
    // Sets one failure on the freshly reset fakes before serve runs.
    std::function<void()> fail;
    std::function<Recorder()> serve;
    std::string message;
    std::string realm_id;     // empty: the line has no realm_id
    std::string identity_id;  // empty: the line has no identity_id
  };
  const std::vector<lineCase> cases = {
      {"token store failure", [&] { tokens_.fail = ErrStoreDown; },
       [&] {
         // The target is "/" because the handle is called directly and the path plays no part
         // here.
         return post(VerifyHandler(tokens_, marker_), {"/", kJSON, "{\"token\":\"v-good\"}", ""});
       },
       "Failed to verify email token", "", ""},
      {"marking fails", [&] { marker_.fail = ErrStoreDown; },
       [&] {
         return post(VerifyHandler(tokens_, marker_), {"/", kJSON, "{\"token\":\"v-good\"}", ""});
       },
       "Failed to mark identity email verified", std::string(kRealm), ""},
      {"reset fails", [&] { resetter_.fail = ErrStoreDown; },
       [&] {
         return post(ResetPasswordHandler(tokens_, resetter_),
                     {"/", kJSON, "{\"token\":\"r-good\",\"password\":\"12345678\"}", ""});
       },
       "Failed to apply password reset", std::string(kRealm), ""},
      {"identity lookup fails", [&] { locator_.fail = ErrStoreDown; },
       [&] {
         return post(ForgotPasswordHandler(apps_, locator_, sender_), {"/", kJSON, ada, ""});
       },
       "Failed to look up identity for password reset", std::string(kRealm), ""},
      {"reset mail fails", [&] { sender_.fail = ErrStoreDown; },
       [&] {
         return post(ForgotPasswordHandler(apps_, locator_, sender_), {"/", kJSON, ada, ""});
       },
       "Failed to send password reset email", std::string(kRealm), std::string(kIdentity)},
  };
  for (const lineCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // Runs after reset() so the failure applies to the fresh fakes, and before the capture starts.
    c.fail();
    logs::LogCapture logs;
    c.serve();
    // ASSERT, not EXPECT, so Lines()[0] is only read when exactly one line exists.
    ASSERT_EQ(logs.Lines().size(), 1u);
    const nlohmann::json line = nlohmann::json::parse(logs.Lines()[0]);
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["message"], c.message);
    EXPECT_EQ(line["error"], ErrStoreDown.text);
    // A missing key reads as "", matching an expected empty id.
    EXPECT_EQ(line.value("realm_id", ""), c.realm_id);
    EXPECT_EQ(line.value("identity_id", ""), c.identity_id);
    // Checked against everything logged, so the address must appear in no field of any line.
    EXPECT_EQ(logs.All().find("ada@example.com"), std::string::npos);
  }
}

// Every handler that renders a page must turn a render failure into the same plain-text 500.
TEST_F(EmailHandlersTest, PageThatFailsToRenderIsAPlain500) {
  const brokenPages broken;
  const std::vector<std::pair<std::string, server::Handle>> handles = {
      {"verify form", VerifyEmailFormHandler(broken)},
      {"reset form", ResetPasswordFormHandler(broken)},
      {"verify submit", SubmitVerifyEmailHandler(broken, tokens_, marker_)},
      {"reset submit", SubmitResetPasswordHandler(broken, tokens_, resetter_)},
  };
  for (const auto& [name, handle] : handles) {
    SCOPED_TRACE(name);
    // One request serves all four. Verify submit resolves v-good and fails rendering VerifyDone.
    // Reset submit presents v-good to ConsumeReset, misses, and fails rendering the error page.
    // The form handlers fail on their own page.
    Recorder w =
        post(handle, {"/x?token=v-good", kForm, "token=v-good&new_password=12345678", kBrowser});
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    // Exact body and type, so no partial page leaks into the answer.
    EXPECT_EQ(w.body, "internal server error\n");
  }
}

}  // namespace
}  // namespace velmo::email
