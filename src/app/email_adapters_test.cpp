/*
 * Tests the registration notifier over a real email service wired to fakes. A registry store
 * answers the realm-app lookup for three realms, a token store and a mailer can each be made to
 * fail, and the mailer records every message it is handed. The first test checks the app name in
 * both mails for each realm case and that nothing is logged. The second checks that each failure
 * is logged with its error and that only the verification mail's failure is returned.
 */
#include "app/email_adapters.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "registry/errors.hpp"
#include "servicekit/logs/capture.hpp"

namespace velmo::app {
namespace {

inline constexpr Error ErrDatabaseDown{"connection refused"};
inline constexpr Error ErrMailDown{"smtp: connection refused"};
inline constexpr Error ErrUnused{"not used by these tests"};

constexpr std::string_view kAcmeRealm = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kEmptyRealm = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kBrokenRealm = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kIdentity = "44444444-4444-4444-8444-444444444444";

// Only the oldest-app lookup is needed: Acme's realm has an app, another realm none, and a third
// one's lookup fails.
class realmAppStore final : public registry::AppStore {
 public:
  // Acme's realm finds an app named Acme, the broken realm gets an error other than not-found, and
  // every other realm id gets registry::ErrNotFound; these are the three paths through
  // resolveAppName.
  Result<registry::App> GetByRealmID(const Context&, std::string_view realm_id) override {
    if (realm_id == kAcmeRealm) {
      registry::App app;
      app.name = "Acme";
      return app;
    }
    if (realm_id == kBrokenRealm) return ErrDatabaseDown;
    return registry::ErrNotFound;
  }
  // The notifier never reaches the remaining store methods, so they return ErrUnused instead of
  // data.
  Status Create(const Context&, registry::App&, std::string_view, std::string_view) override {
    return ErrUnused;
  }
  Result<registry::App> GetByID(const Context&, std::string_view) override { return ErrUnused; }
  Result<std::vector<registry::App>> ListByOwner(const Context&, std::string_view) override {
    return ErrUnused;
  }
  Result<std::vector<registry::App>> ListByRealmID(const Context&, std::string_view) override {
    return ErrUnused;
  }
  Result<bool> RegistrationEnabled(const Context&, std::string_view) override { return ErrUnused; }
  Result<registry::App> Update(const Context&, std::string_view,
                               const registry::AppPatch&) override {
    return ErrUnused;
  }
  Status Delete(const Context&, std::string_view) override { return ErrUnused; }
};

class tokenStore final : public email::Store {
 public:
  // When fail is set, Create returns it, so a test can make the email service's token write fail.
  Status Create(const Context&, const email::Token&) override { return fail ? *fail : OkStatus(); }
  Result<email::Token> Consume(const Context&, std::string_view, email::Purpose,
                               TimePoint) override {
    return email::ErrTokenInvalid;
  }
  Result<int64_t> DeleteSpent(const Context&, TimePoint, int64_t) override { return 0; }
  Status EndOpen(const Context&, std::string_view, email::Purpose, TimePoint) override {
    return OkStatus();
  }
  std::optional<Status> fail;
};

struct sentMail {
  std::string to;
  std::string subject;
  std::string body;
};

class recordingMailer final : public email::Mailer {
 public:
  Status Send(const Context&, std::string_view to, std::string_view subject,
              std::string_view body) override {
    // Each message is recorded before the configured failure is returned, so sent holds even a
    // message whose send failed.
    sent.push_back({std::string(to), std::string(subject), std::string(body)});
    return fail ? *fail : OkStatus();
  }
  std::vector<sentMail> sent;
  std::optional<Status> fail;
};

class RegistrationNotifierTest : public ::testing::Test {
 protected:
  FakeClock clock_{TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1))};
  realmAppStore app_store_;
  registry::AppService apps_{app_store_, clock_};
  tokenStore tokens_;
  recordingMailer mailer_;
  email::Service emails_{tokens_,
                         mailer_,
                         "https://auth.example.com",
                         email::kVerificationLifetime,
                         email::kResetLifetime,
                         clock_};
  // Built with the registry constructor, so every mail looks up the realm's app name at the time
  // it is sent.
  registrationNotifier notifier_{apps_, emails_};
  Context ctx_;
};

TEST_F(RegistrationNotifierTest, MailsNameTheRealmsOldestAppOrYourApp) {
  struct Case {
    std::string name;
    std::string_view realm;
    std::string app;
  };
  const Case cases[] = {
      {"realm with an app", kAcmeRealm, "Acme"},
      {"realm without apps", kEmptyRealm, "your app"},
      {"lookup fails", kBrokenRealm, "your app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // sent is cleared for each case, so index 0 is this case's verification mail and index 1 its
    // advisory.
    mailer_.sent.clear();
    logs::LogCapture capture;
    ASSERT_TRUE(notifier_.SendVerification(ctx_, c.realm, kIdentity, "ann@example.com").ok());
    notifier_.SendAccountExists(ctx_, c.realm, "ann@example.com");
    ASSERT_EQ(mailer_.sent.size(), 2u);
    EXPECT_EQ(mailer_.sent[0].to, "ann@example.com");
    EXPECT_EQ(mailer_.sent[0].subject, "Verify your email for " + c.app);
    EXPECT_TRUE(mailer_.sent[0].body.starts_with("Welcome to " + c.app + "!\n"));
    EXPECT_EQ(mailer_.sent[1].subject, "You already have an account for " + c.app);
    // Neither a realm without apps nor a failed lookup logs anything; falling back to "your app"
    // is silent.
    EXPECT_TRUE(capture.Lines().empty());
  }
}

// The verification mail's failure is logged and returned (the registration fails with it); the
// advisory's is only logged.
TEST_F(RegistrationNotifierTest, FailuresAreLogged) {
  struct Case {
    std::string name;
    std::optional<Status> store_fails;
    std::optional<Status> mailer_fails;
    const Error* logged;
  };
  const Case cases[] = {
      {"mailer fails", std::nullopt, Status(ErrMailDown), &ErrMailDown},
      {"token store fails", Status(ErrDatabaseDown), std::nullopt, &ErrDatabaseDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets one fault, and the other optional stays nullopt so that fake succeeds.
    tokens_.fail = c.store_fails;
    mailer_.fail = c.mailer_fails;
    logs::LogCapture capture;
    EXPECT_TRUE(
        Is(notifier_.SendVerification(ctx_, kAcmeRealm, kIdentity, "ann@example.com"), *c.logged));
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    auto line = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["message"], "Failed to send verification email");
    EXPECT_EQ(line["error"], c.logged->text);
    EXPECT_EQ(line["identity_id"], kIdentity);
    // The address must not appear anywhere in the log line; the identity and realm ids identify
    // the request instead.
    EXPECT_EQ(lines[0].find("ann@example.com"), std::string::npos);
  }

  // SendAccountExists returns nothing, so the single logged message is the only trace of its
  // failure.
  tokens_.fail.reset();
  mailer_.fail = Status(ErrMailDown);
  logs::LogCapture capture;
  notifier_.SendAccountExists(ctx_, kAcmeRealm, "ann@example.com");
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"Failed to send account-exists advisory"});
}

}  // namespace
}  // namespace velmo::app
