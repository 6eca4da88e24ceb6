/*
 * Runs the identity adapters against a real Postgres schema. SetUp wires a store, the registration
 * toggle, the logging notifier and the event sink into an identity::Service the way start-up does,
 * then captures every log line. The tests check the toggle's outcomes and that registration
 * honours them. They also check that the credential adapter returns the stored id, and that no
 * captured line carries the address or the password.
 */
#include "server/identity_adapters.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "identity/postgres_store.hpp"
#include "servicekit/db/testing/pgfixture.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::server_main {
namespace {

// The identity service wired as start-up wires it, over a private schema.
class IdentityAdaptersTest : public db::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // When the base fixture skipped or failed, wiring the service over its pool would be
    // pointless, so SetUp stops here.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = identity::NewPostgresStore(pool());
    toggle_ = std::make_unique<registrationToggle>(pool());
    service_ = std::make_unique<identity::Service>(*store_, *toggle_, notifier_, events_,
                                                   SystemClock(), hasher_);
    credentials_ = std::make_unique<credentialAdapter>(*service_);
    // The sink may run on any thread that logs, so the buffer is guarded by mu_. TearDown restores
    // the default sink so later tests do not write into this fixture.
    logs::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { logs::ResetSink(); }

  // Inserts a realm and returns the id the database assigned. A failed insert is recorded as a
  // test failure, but the empty id is still returned.
  std::string NewRealm(bool registration_enabled) {
    std::string id;
    Status s = pool()
                   .QueryRow(ctx_,
                             "INSERT INTO realm (name, registration_enabled) VALUES ('t', $1) "
                             "RETURNING id",
                             {registration_enabled})
                   .Scan(id);
    EXPECT_TRUE(s.ok()) << s.text();
    return id;
  }
  // Each captured line is parsed as JSON, so a line that is not valid JSON throws here.
  std::vector<nlohmann::json> Lines() {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  Context ctx_;
  identity::BcryptHasher hasher_{4};
  loggingNotifier notifier_;
  loggingEvents events_;
  std::unique_ptr<identity::Store> store_;
  std::unique_ptr<registrationToggle> toggle_;
  std::unique_ptr<identity::Service> service_;
  std::unique_ptr<credentialAdapter> credentials_;
  // Guards lines_, which the log sink appends to and Lines reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(IdentityAdaptersTest, RegistrationToggleReadsTheRealm) {
  const std::string open = NewRealm(true);
  const std::string closed = NewRealm(false);
  EXPECT_EQ(*toggle_->RegistrationEnabled(ctx_, open), true);
  EXPECT_EQ(*toggle_->RegistrationEnabled(ctx_, closed), false);
  // A well-formed id with no row gives ErrRealmNotFound. A malformed one fails in Postgres itself,
  // and its SQL state comes back unchanged.
  EXPECT_TRUE(Is(toggle_->RegistrationEnabled(ctx_, NewUUID()), ErrRealmNotFound));
  EXPECT_EQ(toggle_->RegistrationEnabled(ctx_, "not-a-uuid").status().code(), "22P02");

  // Register consults the toggle, so a closed realm and an unknown realm surface as different
  // errors.
  EXPECT_TRUE(Is(service_->Register(ctx_, closed, "ada@example.com", "pw"),
                 identity::ErrRegistrationDisabled));
  EXPECT_TRUE(Is(service_->Register(ctx_, NewUUID(), "ada@example.com", "pw"), ErrRealmNotFound));
}

TEST_F(IdentityAdaptersTest, RegisteredIdentitySignsInThroughTheCredentialAdapter) {
  const std::string realm = NewRealm(true);
  ASSERT_TRUE(service_->Register(ctx_, realm, "ada@example.com", "s3cret").ok());
  auto stored = service_->FindByRealmEmail(ctx_, realm, "ada@example.com");
  ASSERT_TRUE(stored.ok());

  // Authenticate must return the same id that FindByRealmEmail reads back from the store.
  auto id = credentials_->Authenticate(ctx_, realm, "ada@example.com", "s3cret");
  ASSERT_TRUE(id.ok()) << id.status().text();
  EXPECT_EQ(*id, stored->ID);
  EXPECT_TRUE(Is(credentials_->Authenticate(ctx_, realm, "ada@example.com", "wrong"),
                 identity::ErrInvalidCredentials));

  // The stand-in notifier and event sink say what would have happened, without the address.
  std::vector<std::string> messages;
  // Every captured line, not just the two checked below, must omit both the address and the
  // password.
  for (const auto& line : Lines()) {
    messages.push_back(line["message"]);
    EXPECT_EQ(line.dump().find("ada@example.com"), std::string::npos) << line.dump();
    EXPECT_EQ(line.dump().find("s3cret"), std::string::npos) << line.dump();
  }
  // Registration logs the verification notice first, then the event. The identity_id on the second
  // line ties the event to the stored identity.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Verification email not sent: no mail delivery configured");
  EXPECT_EQ(messages[1], "Webhook event not queued: no webhook delivery configured");
  EXPECT_EQ(Lines()[1]["identity_id"], stored->ID);
}

}  // namespace
}  // namespace velmo::server_main
