/*
 * Tests the console identity handlers by building each one over a recording fake of AdminManager
 * and running it on a request whose context holds owner "owner-1" and whose path names app "app-1"
 * and identity "id-1". Each run checks the status, the exact body, the headers, the manager calls
 * made and the captured log. The fake records every call as one string of the operation name and
 * its arguments, so an expected call list proves which operations ran and in what order, and an
 * empty list proves that validation stopped the request first. Table tests cover successes and
 * validation answers, search paging, the error mapping shared by every route, and the body size
 * limit.
 */
#include "console/handlers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "auth/guard_context.hpp"
#include "auth/recorder_test.hpp"
#include "identity/errors.hpp"
#include "registry/errors.hpp"
#include "servicekit/logs/capture.hpp"

namespace velmo::console {
namespace {

using auth::testing::Recorder;

// An error none of the handlers knows, so it reaches the 500 path, where the cause is logged and
// hidden from the answer.
inline constexpr Error ErrDatabaseDown{"connection refused"};

// Records each call with its arguments; the operation named `fail_op` fails with `fail`. The
// identity it answers with carries what the call changed.
class fakeAdmin final : public AdminManager {
 public:
  // Answers with `listed`, which call() fills for each run and leaves empty by default, so the
  // "list empty" case expects "[]".
  Result<std::vector<identity::Identity>> ListIdentities(const Context&, std::string_view owner,
                                                         std::string_view app) override {
    VELMO_RETURN_IF_ERROR(call("ListIdentities", {owner, app}));
    return listed;
  }
  Result<identity::CursorPage> SearchIdentities(const Context&, std::string_view owner,
                                                std::string_view app, std::string_view q, int limit,
                                                std::string_view cursor) override {
    // The limit is recorded through std::to_string, so a default search records "50", and an empty
    // cursor leaves a trailing space at the end of the entry.
    VELMO_RETURN_IF_ERROR(call("SearchIdentities", {owner, app, q, std::to_string(limit), cursor}));
    // Every page reports the next cursor "next" and a total of 7, which the SearchPages test
    // expects to see in the page body.
    return identity::CursorPage{listed, "next", 7};
  }
  Status ResendVerification(const Context&, std::string_view owner, std::string_view app,
                            std::string_view id) override {
    return call("ResendVerification", {owner, app, id});
  }
  Result<identity::Identity> CreateIdentity(const Context&, std::string_view owner,
                                            std::string_view app, std::string_view email,
                                            std::string_view password) override {
    VELMO_RETURN_IF_ERROR(call("CreateIdentity", {owner, app, email, password}));
    // Works on a copy of sample and echoes the email exactly as given, so the " Bo@x " case shows
    // that the handler passes the address on untrimmed.
    identity::Identity i = sample;
    i.email = email;
    return i;
  }
  Result<identity::Identity> SetEmail(const Context&, std::string_view owner, std::string_view app,
                                      std::string_view id, std::string_view email) override {
    VELMO_RETURN_IF_ERROR(call("SetEmail", {owner, app, id, email}));
    // Unlike create, this writes into sample itself. Within one run, a later SetDisabled therefore
    // answers with the address SetEmail set, which the "update both" case expects as bo@x with
    // disabled true.
    sample.email = email;
    return sample;
  }
  Result<identity::Identity> SetDisabled(const Context&, std::string_view owner,
                                         std::string_view app, std::string_view id,
                                         bool disabled) override {
    VELMO_RETURN_IF_ERROR(call("SetDisabled", {owner, app, id, disabled ? "true" : "false"}));
    sample.disabled = disabled;
    return sample;
  }
  Status ResetPassword(const Context&, std::string_view owner, std::string_view app,
                       std::string_view id, std::string_view password) override {
    return call("ResetPassword", {owner, app, id, password});
  }
  Status RevokeSessions(const Context&, std::string_view owner, std::string_view app,
                        std::string_view id) override {
    return call("RevokeSessions", {owner, app, id});
  }
  Status DeleteIdentity(const Context&, std::string_view owner, std::string_view app,
                        std::string_view id) override {
    return call("DeleteIdentity", {owner, app, id});
  }

  // sample also carries a password hash and a full name, which identityJSON leaves out, so any
  // body equal to identityJSON proves that the handler does not emit those fields.
  identity::Identity sample = [] {
    identity::Identity i;
    i.id = "id-1";
    i.realm_id = "realm-1";
    i.email = "ada@example.com";
    i.password_hash = "$2b$10$secret";
    i.full_name = "Ada";
    i.email_verified = true;
    return i;
  }();
  std::vector<identity::Identity> listed;
  // Compared with the operation name each method passes to call(); on a match, call() returns
  // `fail` after recording the call.
  std::string fail_op;
  Status fail;
  std::vector<std::string> calls;

 private:
  // The entry is recorded before the failure is decided, so expected call lists include the
  // operation that failed.
  Status call(std::string op, std::initializer_list<std::string_view> args) {
    std::string entry = op;
    // Each argument follows a single space, so an empty or space-padded argument shows as doubled
    // spaces, as in "CreateIdentity owner-1 app-1  Bo@x  pass-word".
    for (std::string_view a : args) (entry += ' ') += a;
    calls.push_back(std::move(entry));
    return op == fail_op ? fail : OkStatus();
  }
};

using Build = std::function<server::Handle(fakeAdmin&)>;
// Builders turn a fake into a handle, so the tables can name a route while each run still gets its
// own fresh fake.
const Build kList = [](fakeAdmin& a) { return ListIdentitiesHandler(a); };
const Build kCreate = [](fakeAdmin& a) { return CreateIdentityHandler(a); };
const Build kUpdate = [](fakeAdmin& a) { return UpdateIdentityHandler(a); };
const Build kDelete = [](fakeAdmin& a) { return DeleteIdentityHandler(a); };
const Build kReset = [](fakeAdmin& a) { return ResetPasswordHandler(a); };
const Build kRevoke = [](fakeAdmin& a) { return RevokeSessionsHandler(a); };
const Build kResend = [](fakeAdmin& a) { return ResendVerificationHandler(a); };

// The exact JSON the handlers must emit for sample: the fields id, realm_id, email, email_verified
// and disabled in that order, with no hash and no name.
std::string identityJSON(std::string_view email, bool disabled) {
  return "{\"id\":\"id-1\",\"realm_id\":\"realm-1\",\"email\":\"" + std::string(email) +
         "\",\"email_verified\":true,\"disabled\":" + (disabled ? "true" : "false") + "}";
}
// Error bodies end in a newline, as do the success bodies, to which the cases append "\n".
std::string errorBody(std::string_view message) {
  return "{\"error\":\"" + std::string(message) + "\"}\n";
}

// Everything one run leaves behind: the recorded response, the fake's calls and the captured log
// messages.
struct Answer {
  Recorder w;
  std::vector<std::string> calls;
  std::vector<std::string> log_messages;
};

// Runs the handler over a fake whose operation `fail_op` fails with `fail`.
Answer call(const Build& build, std::string body, std::string fail_op = "",
            Status fail = OkStatus(), std::vector<identity::Identity> listed = {},
            std::string raw_query = "") {
  // A fresh fake for each run, so changes SetEmail and SetDisabled make to sample never carry over
  // into another case.
  fakeAdmin admin;
  admin.fail_op = std::move(fail_op);
  admin.fail = std::move(fail);
  admin.listed = std::move(listed);
  // Created before the handler runs, so every message logged during the run is gathered and then
  // read back after it.
  logs::LogCapture logs;
  server::Request r;
  r.body = std::move(body);
  r.raw_query = std::move(raw_query);
  // The owner in every expected call comes from this context identity, not from the path
  // parameters.
  r.ctx = auth::withIdentity(r.ctx, "owner-1", "family");
  Answer a;
  // The handle is called with the recorder, the request and the path parameters; the parameters
  // are the same for every route, so routes that take no identity simply ignore identityId.
  build(admin)(a.w, r, {{"id", "app-1"}, {"identityId", "id-1"}});
  a.calls = admin.calls;
  a.log_messages = logs.Messages();
  return a;
}

TEST(AdminHandlersTest, Answers) {
  const struct {
    std::string name;
    Build handle;
    std::string body;
    std::string fail_op;
    Status fail;
    int status;
    std::string answer;  // exact body; empty for none
    std::vector<std::string> calls;
  } cases[] = {
      {"list empty", kList, "", "", OkStatus(), 200, "[]\n", {"ListIdentities owner-1 app-1"}},
      {"create",
       kCreate,
       R"({"email":" Bo@x ","password":"pass-word","extra":1})",
       "",
       OkStatus(),
       201,
       identityJSON(" Bo@x ", false) + "\n",
       {"CreateIdentity owner-1 app-1  Bo@x  pass-word"}},
      {"create without password",
       kCreate,
       R"({"email":"bo@x"})",
       "",
       OkStatus(),
       400,
       errorBody("email and password are required"),
       {}},
      {"create with empty email",
       kCreate,
       R"({"email":"","password":"pass-word"})",
       "",
       OkStatus(),
       400,
       errorBody("email and password are required"),
       {}},
      {"create with a number",
       kCreate,
       R"({"email":"bo@x","password":12})",
       "",
       OkStatus(),
       400,
       errorBody("email and password are required"),
       {}},
      {"create with broken JSON",
       kCreate,
       R"({"email":)",
       "",
       OkStatus(),
       400,
       errorBody("email and password are required"),
       {}},
      {"create with taken address",
       kCreate,
       R"({"email":"bo@x","password":"pass-word"})",
       "CreateIdentity",
       identity::ErrEmailTaken,
       409,
       errorBody("email already registered in realm"),
       {"CreateIdentity owner-1 app-1 bo@x pass-word"}},
      {"update email",
       kUpdate,
       R"({"email":"bo@x"})",
       "",
       OkStatus(),
       200,
       identityJSON("bo@x", false) + "\n",
       {"SetEmail owner-1 app-1 id-1 bo@x"}},
      {"update re-enables",
       kUpdate,
       R"({"disabled":false})",
       "",
       OkStatus(),
       200,
       identityJSON("ada@example.com", false) + "\n",
       {"SetDisabled owner-1 app-1 id-1 false"}},
      {"update both, address first",
       kUpdate,
       R"({"disabled":true,"email":"bo@x"})",
       "",
       OkStatus(),
       200,
       identityJSON("bo@x", true) + "\n",
       {"SetEmail owner-1 app-1 id-1 bo@x", "SetDisabled owner-1 app-1 id-1 true"}},
      {"update taken address stops",
       kUpdate,
       R"({"email":"bo@x","disabled":true})",
       "SetEmail",
       identity::ErrEmailTaken,
       409,
       errorBody("email already registered in realm"),
       {"SetEmail owner-1 app-1 id-1 bo@x"}},
      {"update second step fails",
       kUpdate,
       R"({"email":"bo@x","disabled":true})",
       "SetDisabled",
       identity::ErrNotFound,
       404,
       errorBody("not found"),
       {"SetEmail owner-1 app-1 id-1 bo@x", "SetDisabled owner-1 app-1 id-1 true"}},
      {"update null email",
       kUpdate,
       R"({"email":null})",
       "",
       OkStatus(),
       400,
       errorBody("nothing to update"),
       {}},
      {"update nothing", kUpdate, "{}", "", OkStatus(), 400, errorBody("nothing to update"), {}},
      {"update flag as text",
       kUpdate,
       R"({"disabled":"yes"})",
       "",
       OkStatus(),
       400,
       errorBody("invalid request body"),
       {}},
      {"update array", kUpdate, "[]", "", OkStatus(), 400, errorBody("invalid request body"), {}},
      {"delete", kDelete, "", "", OkStatus(), 204, "", {"DeleteIdentity owner-1 app-1 id-1"}},
      {"reset",
       kReset,
       R"({"password":"pass-word-2"})",
       "",
       OkStatus(),
       204,
       "",
       {"ResetPassword owner-1 app-1 id-1 pass-word-2"}},
      {"reset without password",
       kReset,
       R"({"password":""})",
       "",
       OkStatus(),
       400,
       errorBody("password is required"),
       {}},
      {"reset with broken JSON",
       kReset,
       "pass-word-2",
       "",
       OkStatus(),
       400,
       errorBody("password is required"),
       {}},
      {"reset while hashing is overloaded",
       kReset,
       R"({"password":"pass-word-2"})",
       "ResetPassword",
       identity::ErrHashOverloaded,
       503,
       errorBody("service overloaded"),
       {"ResetPassword owner-1 app-1 id-1 pass-word-2"}},
      {"create while hashing is overloaded",
       kCreate,
       R"({"email":"bo@x","password":"pass-word"})",
       "CreateIdentity",
       identity::ErrHashOverloaded,
       503,
       errorBody("service overloaded"),
       {"CreateIdentity owner-1 app-1 bo@x pass-word"}},
      {"revoke", kRevoke, "", "", OkStatus(), 204, "", {"RevokeSessions owner-1 app-1 id-1"}},
      {"resend", kResend, "", "", OkStatus(), 204, "", {"ResendVerification owner-1 app-1 id-1"}},
      {"resend when verified",
       kResend,
       "",
       "ResendVerification",
       ErrAlreadyVerified,
       409,
       errorBody("email already verified"),
       {"ResendVerification owner-1 app-1 id-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list stays empty here, so list cases see no identities and search is never reached,
    // because these cases set no query.
    Answer a = call(c.handle, c.body, c.fail_op, c.fail);
    EXPECT_EQ(a.w.status, c.status);
    EXPECT_EQ(a.w.body, c.answer);
    // A JSON content type is expected exactly when there is a body; 204 answers carry none.
    EXPECT_EQ(a.w.headers.Get("Content-Type"), c.answer.empty() ? "" : "application/json");
    EXPECT_EQ(a.calls, c.calls);
    // Only the 503 answers for an overloaded hasher carry a Retry-After of "1"; every other answer
    // has no such header.
    EXPECT_EQ(a.w.headers.Get("Retry-After"), c.status == 503 ? "1" : "");
    // None of these cases logs: validation failures and the mapped 404, 409 and 503 errors are
    // answered silently.
    EXPECT_TRUE(a.log_messages.empty());
  }
}

TEST(AdminHandlersTest, ListShowsNoSecretsInCreationOrder) {
  // Takes the default sample from a temporary fake, so both listed entries start from the same
  // fields.
  const identity::Identity first = fakeAdmin().sample;
  identity::Identity second = first;
  second.id = "id-2";
  second.email = "<b>@x";
  second.email_verified = false;
  second.disabled = true;
  // The body must list the entries in the order the manager returned them.
  Answer a = call(kList, "", "", OkStatus(), {first, second});
  EXPECT_EQ(a.w.status, 200);
  EXPECT_EQ(a.w.body,
            "[" + identityJSON("ada@example.com", false) +
                ",{\"id\":\"id-2\",\"realm_id\":\"realm-1\",\"email\":\"\\u003cb\\u003e@x\","
                "\"email_verified\":false,\"disabled\":true}]\n");
}

// Any of q, limit and cursor turns the array into a page object; without them the answer keeps
// its array shape (above).
TEST(AdminHandlersTest, SearchPages) {
  const struct {
    std::string name;
    std::string query;
    int status;
    std::string answer;
    std::vector<std::string> calls;
  } cases[] = {
      {"search with defaults",
       "q=Ada",
       200,
       "{\"identities\":[" + identityJSON("ada@example.com", false) +
           "],\"next_cursor\":\"next\",\"total\":7}\n",
       {"SearchIdentities owner-1 app-1 Ada 50 "}},
      {"escaped search",
       "q=a%2Bb%40x&limit=200&cursor=abc",
       200,
       "",
       {"SearchIdentities owner-1 app-1 a+b@x 200 abc"}},
      {"empty q still pages", "q=", 200, "", {"SearchIdentities owner-1 app-1  50 "}},
      {"limit 1", "limit=1", 200, "", {"SearchIdentities owner-1 app-1  1 "}},
      {"limit 0", "limit=0", 400, errorBody("limit must be a whole number from 1 to 200"), {}},
      {"limit 201", "limit=201", 400, errorBody("limit must be a whole number from 1 to 200"), {}},
      {"limit with sign",
       "limit=+5",
       400,
       errorBody("limit must be a whole number from 1 to 200"),
       {}},
      {"limit text", "limit=ten", 400, errorBody("limit must be a whole number from 1 to 200"), {}},
      {"other parameters keep the array",
       "page=2",
       200,
       "[" + identityJSON("ada@example.com", false) + "]\n",
       {"ListIdentities owner-1 app-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One listed identity, so every successful page body holds exactly one entry.
    Answer a = call(kList, "", "", OkStatus(), {fakeAdmin().sample}, c.query);
    EXPECT_EQ(a.w.status, c.status);
    // An empty expected answer skips the body check; those cases check only the status and the
    // calls.
    if (!c.answer.empty()) {
      EXPECT_EQ(a.w.body, c.answer);
    }
    EXPECT_EQ(a.calls, c.calls);
  }
  // Whether a cursor is valid is decided by the manager: its ErrInvalidCursor becomes 400 "invalid
  // cursor" and is not logged.
  Answer bad = call(kList, "", "SearchIdentities", identity::ErrInvalidCursor, {}, "cursor=x");
  EXPECT_EQ(bad.w.status, 400);
  EXPECT_EQ(bad.w.body, errorBody("invalid cursor"));
  EXPECT_TRUE(bad.log_messages.empty());
}

// One error answer for every route: not-found of the registry and of identity alike, a taken
// address, and everything else logged and hidden.
TEST(AdminHandlersTest, ErrorAnswers) {
  const struct {
    std::string name;
    Status fail;
    int status;
    std::string answer;
    std::vector<std::string> log_messages;
  } errors[] = {
      {"foreign app", registry::ErrNotFound, 404, errorBody("not found"), {}},
      {"identity of another realm", identity::ErrNotFound, 404, errorBody("not found"), {}},
      {"taken address",
       identity::ErrEmailTaken,
       409,
       errorBody("email already registered in realm"),
       {}},
      {"database",
       Status(ErrDatabaseDown).Wrap("query"),
       500,
       errorBody("internal error"),
       {"console admin operation failed"}},
  };
  // Each route's `op` is the one manager call its body leads to; update sends only the flag, so
  // SetDisabled is that single call.
  const struct {
    std::string op;
    Build handle;
    std::string body;
  } routes[] = {
      {"ListIdentities", kList, ""},
      {"CreateIdentity", kCreate, R"({"email":"bo@x","password":"pass-word"})"},
      {"SetDisabled", kUpdate, R"({"disabled":true})"},
      {"DeleteIdentity", kDelete, ""},
      {"ResetPassword", kReset, R"({"password":"pass-word"})"},
      {"RevokeSessions", kRevoke, ""},
      {"ResendVerification", kResend, ""},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.name);
    for (const auto& route : routes) {
      SCOPED_TRACE(route.op);
      // Every error runs against every route, making 4 times 7, which is 28 runs, each failing
      // that route's one call.
      Answer a = call(route.handle, route.body, route.op, e.fail);
      EXPECT_EQ(a.w.status, e.status);
      EXPECT_EQ(a.w.body, e.answer);
      // Only the wrapped database error logs; the Wrap("query") context still matches no known
      // error, so it falls through to 500.
      EXPECT_EQ(a.log_messages, e.log_messages);
    }
  }
}

// Bodies are read through a 1024-byte limit; past it the route answers as for a broken body.
TEST(AdminHandlersTest, BodyLimit) {
  // Builds an object of exactly `size` bytes by padding with x. With the members "disabled":true
  // (15 bytes), the prefix is 1 plus 15 plus 8, which is 24 bytes; a size of 1024 then takes 998
  // x's plus the 2 closing bytes.
  const auto padded = [](std::string members, size_t size) {
    std::string body = "{" + members + ",\"pad\":\"";
    body += std::string(size - body.size() - 2, 'x') + "\"}";
    return body;
  };
  const struct {
    std::string name;
    Build handle;
    std::string members;
    int status_at_limit;
    std::string over_limit;
  } routes[] = {
      {"create", kCreate, R"("email":"bo@x","password":"pass-word")", 201,
       errorBody("email and password are required")},
      {"update", kUpdate, R"("disabled":true)", 200, errorBody("invalid request body")},
      {"reset", kReset, R"("password":"pass-word")", 204, errorBody("password is required")},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // A body of exactly kBodyLimit bytes is still read and succeeds with the route's usual status.
    Answer a = call(route.handle, padded(route.members, kBodyLimit));
    EXPECT_EQ(a.w.status, route.status_at_limit);
    // One byte more gets the route's broken-body answer, and the manager is never called.
    Answer b = call(route.handle, padded(route.members, kBodyLimit + 1));
    EXPECT_EQ(b.w.status, 400);
    EXPECT_EQ(b.w.body, route.over_limit);
    EXPECT_TRUE(b.calls.empty());
  }
}

}  // namespace
}  // namespace velmo::console
