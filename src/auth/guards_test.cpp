/*
 * Drives the three guards with a real signer and verifier, fake key and account stores, and a
 * handler that records the context it receives. Each table case serves one request with a
 * recording writer and a captured log sink. expectAnswer then checks the status, body, content
 * type, the nosniff header and the logged error. A last test checks the context readers on their
 * own.
 */
#include "auth/guards.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "auth/guard_context.hpp"
#include "auth/recorder_test.hpp"
#include "auth/test_support_test.hpp"
#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "token/verifier.hpp"

namespace velmo::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeys;
using testing::kAppA;
using testing::kAppB;
using testing::kRealmA;
using testing::Recorder;

// What the protected handler saw.
struct Seen {
  bool called = false;
  std::string identity, family, app, realm, client;
};

// An empty body means the handler is expected to run, and then only the status is compared.
struct Want {
  int status;
  std::string body;  // empty when the handler runs
  std::string content_type;
  std::string log_message;  // empty: no line
};

// For refusals the handler must not have run, and the nosniff header must be present exactly for
// plain-text answers and absent for JSON ones.
void expectAnswer(const Recorder& w, const Seen& seen, const std::string& log, const Want& want) {
  EXPECT_EQ(w.status, want.status);
  if (want.body.empty()) {
    EXPECT_TRUE(seen.called);
    return;
  }
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(w.body, want.body);
  EXPECT_EQ(w.headers.Get("Content-Type"), want.content_type);
  if (want.content_type.starts_with("text/plain")) {
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
  } else {
    EXPECT_FALSE(w.headers.Has("X-Content-Type-Options"));
  }
  // An empty expected message demands that nothing was logged at all, not merely no error.
  if (want.log_message.empty()) {
    EXPECT_EQ(log, "");
  } else {
    // The log is matched as JSON text, so the message must match exactly, including case, and must
    // be at error level.
    EXPECT_NE(log.find(R"("level":"error")"), std::string::npos) << log;
    EXPECT_NE(log.find("\"message\":\"" + want.log_message + "\""), std::string::npos) << log;
  }
}

struct GuardCase {
  std::string name;
  std::string authorization;
  std::string key;
  Want want;
};

class GuardsTest : public ::testing::Test {
 protected:
  // The verifier trusts only signer_'s keys, so tokens from other_signer_ fail as signed by an
  // untrusted key.
  GuardsTest()
      : signer_(testing::TestSigner()),
        other_signer_(testing::OtherSigner()),
        verifier_(*token::NewVerifier("iss", signer_.JWKS())) {
    // The sink is global; the destructor resets it so a later test never writes into this
    // destroyed fixture. log_ is appended and read only under mu_.
    logs::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      log_.append(line);
    });
    // Records what each guard put into the context and answers 204, the status a passing case
    // expects.
    next_ = [this](server::ResponseWriter& w, server::Request& r, const server::Params&) {
      seen_ = {true,
               IdentityID(r.ctx),
               FamilyID(r.ctx),
               APIKeyAppID(r.ctx),
               APIKeyAppRealmID(r.ctx),
               ClientAddress(r.ctx)};
      w.WriteHeader(204);
    };
  }
  ~GuardsTest() override { logs::ResetSink(); }

  // Defaults to signer_ and subject "subject-1", with family "family-1" and five minutes of life,
  // so tokens stay valid throughout a test.
  std::string token(std::string_view audience, const token::Signer* s = nullptr,
                    std::string subject = "subject-1") {
    return *(s ? s : &signer_)
                ->Issue({std::move(subject), std::string(audience), "family-1", "", ""}, 5min);
  }

  // An empty argument leaves that header out entirely, which differs from sending "Bearer " with
  // nothing after it. seen_ and log_ are cleared first so no earlier case leaks into this answer.
  Recorder serve(const server::Handle& h, std::string_view authorization,
                 std::string_view api_key) {
    server::Request r;
    r.remote_addr = "192.0.2.8:4000";
    if (!authorization.empty()) r.headers.Add("Authorization", authorization);
    if (!api_key.empty()) r.headers.Add("X-API-Key", api_key);
    seen_ = {};
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.clear();
    }
    Recorder w;
    h(w, r, {});
    return w;
  }

  void run(const server::Handle& guard, const std::vector<GuardCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Recorder w = serve(guard, c.authorization, c.key);
      expectAnswer(w, seen_, log(), c.want);
    }
  }

  std::string log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

  // signer_ is declared before verifier_, so its key set exists when verifier_ is built from it.
  token::Signer signer_;
  token::Signer other_signer_;
  token::Verifier verifier_;
  testing::FakeKeys keys_;
  testing::FakeConsoleAccounts accounts_;
  server::Handle next_;
  Seen seen_;
  std::mutex mu_;
  std::string log_;  // guarded by mu_
};

TEST_F(GuardsTest, JWTAuth) {
  const auto guard = JWTAuth(verifier_, accounts_, "console", 1, next_);
  const std::string plain = "text/plain; charset=utf-8";
  const Want missing{401, "{\"error\":\"missing Authorization header\"}\n", plain,
                     "Missing Authorization header"};
  const Want bad_header{401, "{\"error\":\"invalid Authorization header\"}\n", plain,
                        "Invalid Authorization header format"};
  const Want refused{401, "{\"error\":\"invalid or expired token\"}\n", plain,
                     "Invalid or expired token"};
  // "two spaces" passes the prefix check, but its token then starts with a space. "an app's token"
  // fails on audience. The cases with subjects end-user and broken expect the fake accounts to
  // answer no and to fail, in that order.
  run(guard, {
                 {"console token", "Bearer " + token("console"), "", {204, "", "", ""}},
                 {"no header", "", "", missing},
                 {"lower-case scheme", "bearer " + token("console"), "", bad_header},
                 {"scheme only", "Bearer", "", bad_header},
                 {"Basic credentials", "Basic " + Base64Encode("a:b"), "", bad_header},
                 {"not a token", "Bearer not-a-token", "", refused},
                 {"two spaces", "Bearer  " + token("console"), "", refused},
                 {"an app's token", "Bearer " + token(kAppA), "", refused},
                 {"untrusted key", "Bearer " + token("console", &other_signer_), "", refused},
                 // A console token of someone who is not (or no longer) a console account.
                 {"subject outside the console",
                  "Bearer " + token("console", nullptr, "end-user"),
                  "",
                  {401, refused.body, plain, "Token subject is not a console account"}},
                 {"account lookup fails",
                  "Bearer " + token("console", nullptr, "broken"),
                  "",
                  {500, "{\"error\":\"failed to authenticate\"}\n", plain,
                   "Failed to look up console account"}},
             });
  serve(guard, "Bearer " + token("console"), "");
  EXPECT_EQ(seen_.identity, "subject-1");
  EXPECT_EQ(seen_.family, "family-1");
  EXPECT_EQ(seen_.app, "");
  EXPECT_EQ(seen_.client, "192.0.2.8");
}

TEST_F(GuardsTest, AppModeAuth) {
  const auto guard = AppModeAuth(verifier_, keys_, 1, next_);
  // Every app-mode refusal has the same JSON body and no log; only the failing key check with key
  // "broken" logs and answers 500.
  const Want unauthorized{401, "{\"error\":\"unauthorized\"}\n", "application/json", ""};
  run(guard, {
                 {"app token with its key", "Bearer " + token(kAppA), "key-a", {204, "", "", ""}},
                 {"no key", "Bearer " + token(kAppA), "", unauthorized},
                 {"no bearer", "", "key-a", unauthorized},
                 {"bearer without token", "Bearer ", "key-a", unauthorized},
                 {"lower-case scheme", "bearer " + token(kAppA), "key-a", unauthorized},
                 {"invalid key", "Bearer " + token(kAppA), "key-x", unauthorized},
                 {"console token", "Bearer " + token("console"), "key-a", unauthorized},
                 {"another app's token", "Bearer " + token(kAppB), "key-a", unauthorized},
                 {"garbage token", "Bearer garbage", "key-a", unauthorized},
                 {"key check fails",
                  "Bearer " + token(kAppA),
                  "broken",
                  {500, "{\"error\":\"failed to authenticate\"}\n", "application/json",
                   "Failed to authenticate app by api key"}},
             });
  serve(guard, "Bearer " + token(kAppA), "key-a");
  EXPECT_EQ(seen_.identity, "subject-1");
  EXPECT_EQ(seen_.family, "family-1");
  // The app and realm come from key-a, so the fake registry is expected to map it to kAppA in
  // kRealmA.
  EXPECT_EQ(seen_.app, kAppA);
  EXPECT_EQ(seen_.realm, kRealmA);
  EXPECT_EQ(seen_.client, "192.0.2.8");
}

TEST_F(GuardsTest, SessionsAuth) {
  const auto guard = SessionsAuth(verifier_, keys_, accounts_, "console", 1, next_);
  // A key sends the request to app mode even with a console token, which is then refused. App mode
  // also admits an end user, because it never asks the console accounts.
  run(guard, {
                 {"console token", "Bearer " + token("console"), "", {204, "", "", ""}},
                 {"app mode", "Bearer " + token(kAppA), "key-a", {204, "", "", ""}},
                 {"neither", "", "", {401, "{\"error\":\"no session\"}\n", "application/json", ""}},
                 {"key without token",
                  "",
                  "key-a",
                  {401, "{\"error\":\"unauthorized\"}\n", "application/json", ""}},
                 {"console token with a key",
                  "Bearer " + token("console"),
                  "key-a",
                  {401, "{\"error\":\"unauthorized\"}\n", "application/json", ""}},
                 {"console token of an end user",
                  "Bearer " + token("console", nullptr, "end-user"),
                  "",
                  {401, "{\"error\":\"invalid or expired token\"}\n", "text/plain; charset=utf-8",
                   "Token subject is not a console account"}},
                 {"app mode for an end user",
                  "Bearer " + token(kAppA, nullptr, "end-user"),
                  "key-a",
                  {204, "", "", ""}},
                 {"bad console header",
                  "Token abc",
                  "",
                  {401, "{\"error\":\"invalid Authorization header\"}\n",
                   "text/plain; charset=utf-8", "Invalid Authorization header format"}},
             });
  serve(guard, "Bearer " + token("console"), "");
  EXPECT_EQ(seen_.identity, "subject-1");
  EXPECT_EQ(seen_.app, "");
}

TEST(GuardContext, EmptyWhenUnset) {
  const Context ctx;
  EXPECT_EQ(IdentityID(ctx), "");
  EXPECT_EQ(FamilyID(ctx), "");
  EXPECT_EQ(APIKeyAppID(ctx), "");
  EXPECT_EQ(APIKeyAppRealmID(ctx), "");
  const Context app = WithAPIKeyApp(ctx, "app", "realm");
  EXPECT_EQ(APIKeyAppID(app), "app");
  EXPECT_EQ(APIKeyAppRealmID(app), "realm");
  EXPECT_EQ(IdentityID(app), "");
  // A value under another key of the same name is not ours.
  static const ContextKey foreign{"identity_id"};
  // A different key object with the same name is not found, so a value set under it never reads as
  // the identity.
  EXPECT_EQ(IdentityID(ctx.WithValue(foreign, std::string("x"))), "");
}

}  // namespace
}  // namespace velmo::auth
