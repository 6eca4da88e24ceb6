/*
 * Unit tests for the endpoint adapters over in-memory fakes that all append to one World journal.
 * Each case thus states the exact order of writes, events, and commit or rollback across all
 * collaborators. World also injects faults: a failing delete, a failing session revoke, or a
 * failing outbox write chosen by its number. Rig wires the identity, email and webhook services
 * over those fakes. journalChanges implements changeRunner by journalling "begin" and then
 * "commit" or "rollback" around each body.
 */
#include "app/identity_endpoint_adapters.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/guard_context.hpp"
#include "credentials/errors.hpp"
#include "email/errors.hpp"
#include "identity/errors.hpp"
#include "identity/testing.hpp"
#include "servicekit/logs/capture.hpp"
#include "webhook/testing.hpp"

namespace velmo::app {
namespace {

// The error the fakes return when a fault is injected.
inline constexpr Error ErrDatabaseDown{"connection refused"};

constexpr std::string_view kRealm = "realm-1";
// The one identity oneIdentityStore holds, so an id in the journal shows which identity was
// touched.
constexpr std::string_view kID = "0e0e0e0e-0000-4000-8000-0000000000a1";

// What the collaborators were asked to change, in order, across all of them, and where a fault
// is injected.
struct World {
  std::vector<std::string> journal;
  Status delete_fails;     // the identity row's delete
  Status revoke_fails;     // the deletion of the refresh tokens
  // -1 never matches, since the counter starts at 0 and only grows.
  int enqueue_fails = -1;  // the number of the outbox write that fails (0: the first)
  // Counts outbox writes, including the one that fails.
  int enqueued = 0;
};

// One identity, kID of kRealm with the password "old", owning no realm.
class oneIdentityStore final : public identity::Store {
 public:
  explicit oneIdentityStore(World& world) : world_(world) {
    row_.id = kID;
    row_.realm_id = kRealm;
    row_.email = "ada@example.com";
    row_.password_hash = "hash:old";
  }
  Status Create(const Context&, const identity::Identity&) override { return OkStatus(); }
  Result<identity::Identity> GetByID(const Context&, std::string_view id) override {
    // Only kID is found; any other id, such as "id-2", is not found.
    if (id != row_.id) return identity::ErrNotFound;
    return row_;
  }
  Result<identity::Identity> GetByRealmEmail(const Context&, std::string_view,
                                             std::string_view) override {
    return identity::ErrNotFound;
  }
  Result<identity::Identity> GetInRealm(const Context&, std::string_view realm_id,
                                        std::string_view id) override {
    // Both realm and id must match, which makes an identity of another realm not found.
    if (realm_id != row_.realm_id || id != row_.id) return identity::ErrNotFound;
    return row_;
  }
  Result<std::vector<identity::Identity>> ListByRealm(const Context&, std::string_view) override {
    return std::vector<identity::Identity>{};
  }
  Result<identity::Page> SearchByRealm(const Context&, std::string_view,
                                       const identity::PageQuery&) override {
    return identity::Page{};
  }
  Result<identity::Identity> UpdateEmail(const Context&, std::string_view, std::string_view,
                                         std::string_view) override {
    return identity::ErrNotFound;
  }
  Result<identity::Identity> SetDisabled(const Context&, std::string_view, std::string_view,
                                         bool) override {
    return identity::ErrNotFound;
  }
  Result<identity::Identity> UpdatePassword(const Context&, std::string_view realm_id,
                                            std::string_view id, std::string_view hash) override {
    if (realm_id != row_.realm_id || id != row_.id) return identity::ErrNotFound;
    // With plainHasher the stored hash spells the password, so the journal shows which password
    // was set.
    world_.journal.push_back("set password " + std::string(hash));
    row_.password_hash = hash;
    return row_;
  }
  Result<identity::Identity> UpdateFullName(const Context&, std::string_view, std::string_view,
                                            std::string_view) override {
    return identity::ErrNotFound;
  }
  Result<identity::Identity> SetEmailVerified(const Context&, std::string_view,
                                              std::string_view) override {
    return identity::ErrNotFound;
  }
  Status Delete(const Context&, std::string_view realm_id, std::string_view id) override {
    // The delete is journalled before its result, so a failing delete still shows in the journal
    // ahead of the rollback.
    world_.journal.push_back("delete " + std::string(realm_id) + " " + std::string(id));
    return world_.delete_fails;
  }

 private:
  World& world_;
  identity::Identity row_;
};

// "hash:<password>", so the journal shows which password was stored.
class plainHasher final : public identity::PasswordHasher {
 public:
  Result<std::string> Hash(std::string_view password) const override {
    // The hash reveals the password by design, so the tests can read it from the journal.
    return "hash:" + std::string(password);
  }
  Status Compare(std::string_view hash, std::string_view password) const override {
    // The cases expect the service to report this mismatch as ErrInvalidCredentials.
    return hash == "hash:" + std::string(password) ? OkStatus()
                                                   : Status(identity::ErrPasswordMismatch);
  }
};

class journalSessions final : public session::SessionStore {
 public:
  explicit journalSessions(World& world) : world_(world) {}
  Result<std::vector<session::Session>> ListByIdentity(const Context&, const std::string&,
                                                       const std::optional<std::string>&) override {
    return std::vector<session::Session>{};
  }
  Result<int64_t> DeleteByFamily(const Context&, const std::string&, const std::string&,
                                 const std::optional<std::string>&) override {
    return 0;
  }
  Status DeleteOthers(const Context&, const std::string&, const std::string&,
                      const std::optional<std::string>&) override {
    return OkStatus();
  }
  Status DeleteAllByIdentity(const Context&, const std::string& identity_id) override {
    // Journalled before revoke_fails is returned, so a failed revoke still appears ahead of the
    // rollback.
    world_.journal.push_back("revoke sessions " + identity_id);
    return world_.revoke_fails;
  }

 private:
  World& world_;
};

// The realm has one app with a webhook; each queued delivery is journalled with its type and
// data.
class journalOutbox final : public webhook::testing::EnqueueOnlyStore,
                            public webhook::TargetDirectory {
 public:
  explicit journalOutbox(World& world) : world_(world) {}
  Result<std::vector<webhook::Target>> TargetsForRealm(const Context&,
                                                       const std::string& realm_id) override {
    // Only kRealm has a target, so changes in any other realm queue nothing.
    if (realm_id != kRealm) return std::vector<webhook::Target>{};
    return std::vector<webhook::Target>{{"app-1", "https://app.example/hook"}};
  }
  Status Enqueue(const Context&, const webhook::Delivery& d) override {
    // The payload is parsed so the journal shows its realm_id and data. nlohmann::json orders
    // object keys, which fixes the key order in the expected lines.
    const nlohmann::json payload = nlohmann::json::parse(d.payload);
    world_.journal.push_back("event " + d.event_type + " " +
                             payload["realm_id"].get<std::string>() + " " + payload["data"].dump());
    // The counter is compared before it is incremented: enqueue_fails 0 fails the first write, 1
    // the second. The failing write is still journalled above.
    if (world_.enqueued++ == world_.enqueue_fails) return ErrDatabaseDown;
    return OkStatus();
  }

 private:
  World& world_;
};

// Each ending of reset links is journalled; the rest is never asked for.
class journalTokens final : public email::Store, public email::Mailer {
 public:
  explicit journalTokens(World& world) : world_(world) {}
  Status Create(const Context&, const email::Token&) override { return OkStatus(); }
  Result<email::Token> Consume(const Context&, std::string_view, email::Purpose,
                               TimePoint) override {
    // Consuming a token is not exercised; every token reads as invalid.
    return email::ErrTokenInvalid;
  }
  Result<int64_t> DeleteSpent(const Context&, TimePoint, int64_t) override { return 0; }
  Status EndOpen(const Context&, std::string_view identity_id, email::Purpose, TimePoint) override {
    // Records each ending of an identity's open links; the purpose passed is not recorded.
    world_.journal.push_back("end reset links " + std::string(identity_id));
    return OkStatus();
  }
  Status Send(const Context&, std::string_view, std::string_view, std::string_view) override {
    return OkStatus();
  }

 private:
  World& world_;
};

// Runs each change over the fakes, journalling where it begins and how it ends.
class journalChanges final : public changeRunner {
 public:
  journalChanges(World& world, identity::Store& identities, journalTokens& tokens,
                 session::SessionStore& sessions, webhook::Service& webhooks, journalOutbox& outbox)
      : world_(world),
        identities_(identities),
        tokens_(tokens),
        sessions_(sessions),
        webhooks_(webhooks),
        outbox_(outbox) {}
  Status Run(const Context& ctx, std::string_view realm_id,
             const std::function<Status(boundChange& change)>& body) override {
    world_.journal.push_back("begin " + std::string(realm_id));
    // Targets are read before the body runs. If that read fails, "begin" is journalled with no
    // commit or rollback.
    VELMO_ASSIGN_OR_RETURN(std::vector<webhook::Target> targets,
                           webhooks_.TargetsFor(ctx, std::string(realm_id)));
    // The events object queues each event once for every target found above.
    identityEvents events(webhooks_, outbox_, targets);
    boundChange change{.identities = identities_,
                       .tokens = tokens_,
                       .mailer = tokens_,
                       .messages = unused_messages_,
                       .sessions = sessions_,
                       .events = events};
    // Commit or rollback is decided by the body's status alone and only journalled; the fakes keep
    // any writes already made.
    Status s = body(change);
    world_.journal.push_back(s.ok() ? "commit" : "rollback");
    return s;
  }

 private:
  // Nothing here queues mail through the store.
  class noMessages final : public mail::Store {
   public:
    Status Enqueue(const Context&, const mail::Message&) override { return OkStatus(); }
    Status WriteEmpty(const Context&, const std::string&) override { return OkStatus(); }
    Status Erase(const Context&, const std::string&) override { return OkStatus(); }
    Result<std::optional<mail::Message>> ClaimNext(const Context&, TimePoint, TimePoint) override {
      return std::optional<mail::Message>();
    }
    Status MarkSent(const Context&, const mail::Message&, TimePoint) override { return OkStatus(); }
    Status Reschedule(const Context&, const mail::Message&, int64_t, TimePoint, const std::string&,
                      std::optional<TimePoint>) override {
      return OkStatus();
    }
    Result<int64_t> CountPending(const Context&) override { return 0; }
    Result<int64_t> DeleteFinished(const Context&, TimePoint, int64_t) override { return 0; }
  };

  World& world_;
  identity::Store& identities_;
  journalTokens& tokens_;
  session::SessionStore& sessions_;
  webhook::Service& webhooks_;
  journalOutbox& outbox_;
  noMessages unused_messages_;
};

// The identity service, sessions and webhook outbox as start-up builds them, over the fakes.
struct Rig {
  // Members are built in declaration order, so the stores, hasher and fakes exist before the
  // services that take references to them are built.
  explicit Rig(World& world)
      : store(world),
        session_store(world),
        tokens(world),
        outbox(world),
        identities(store, open_realms, silent_notifier, silent_events, SystemClock(), hasher),
        emails(tokens, tokens, "https://auth.example", email::kVerificationLifetime,
               email::kResetLifetime, SystemClock()),
        webhooks(outbox, outbox, no_delivery, no_delivery, 12, std::chrono::seconds(10),
                 SystemClock()),
        changes(world, store, tokens, session_store, webhooks, outbox) {}

  oneIdentityStore store;
  plainHasher hasher;
  identity::testing::OpenRealms open_realms;
  identity::testing::SilentNotifier silent_notifier;
  identity::testing::SilentEvents silent_events;
  webhook::testing::NoDelivery no_delivery;
  journalSessions session_store;
  journalTokens tokens;
  journalOutbox outbox;
  identity::Service identities;
  email::Service emails;
  webhook::Service webhooks;
  journalChanges changes;
};

// The journal line for the password-change event; the data keys follow nlohmann's sorted order.
const std::string kChanged =
    R"(event identity.password_changed realm-1 {"identity_id":"0e0e0e0e-0000-4000-8000-0000000000a1"})";
// The reason carries the string appPasswordChanger passes to storePasswordAndEndSessions.
const std::string kRevoked =
    R"(event session.revoked realm-1 {"identity_id":"0e0e0e0e-0000-4000-8000-0000000000a1","reason":"password_change"})";
// The deletion event carries the address read before the row was deleted.
const std::string kDeleted =
    R"(event identity.deleted realm-1 {"email":"ada@example.com","identity_id":"0e0e0e0e-0000-4000-8000-0000000000a1"})";

// Each case gives the injected faults, the expected status, and the full journal. A failure before
// the transaction leaves the journal empty. A failure inside it ends with "rollback", after
// everything written so far. For example, enqueue_fails 1 lets kChanged through and fails on
// kRevoked.
TEST(AppPasswordChangerTest, Steps) {
  const struct {
    std::string name;
    std::string realm, current;
    Status revoke_fails;
    int enqueue_fails;
    Status want;
    std::vector<std::string> journal;
    // The event types that must appear in an error line of the log, in order.
    std::vector<std::string> failed_events;  // logged as not queued
  } cases[] = {
      {"changed",
       "realm-1",
       "old",
       OkStatus(),
       -1,
       OkStatus(),
       {"begin realm-1", "set password hash:new secret pw",
        "end reset links 0e0e0e0e-0000-4000-8000-0000000000a1",
        "revoke sessions 0e0e0e0e-0000-4000-8000-0000000000a1", kChanged, kRevoked, "commit"},
       {}},
      {"wrong current password",
       "realm-1",
       "bad",
       OkStatus(),
       -1,
       identity::ErrInvalidCredentials,
       {},
       {}},
      {"identity of another realm",
       "realm-2",
       "old",
       OkStatus(),
       -1,
       identity::ErrNotFound,
       {},
       {}},
      {"sessions not ended: no event, nothing kept",
       "realm-1",
       "old",
       ErrDatabaseDown,
       -1,
       ErrDatabaseDown,
       {"begin realm-1", "set password hash:new secret pw",
        "end reset links 0e0e0e0e-0000-4000-8000-0000000000a1",
        "revoke sessions 0e0e0e0e-0000-4000-8000-0000000000a1", "rollback"},
       {}},
      {"first event not queued: nothing kept",
       "realm-1",
       "old",
       OkStatus(),
       0,
       ErrDatabaseDown,
       {"begin realm-1", "set password hash:new secret pw",
        "end reset links 0e0e0e0e-0000-4000-8000-0000000000a1",
        "revoke sessions 0e0e0e0e-0000-4000-8000-0000000000a1", kChanged, "rollback"},
       {"identity.password_changed"}},
      {"second event not queued: nothing kept",
       "realm-1",
       "old",
       OkStatus(),
       1,
       ErrDatabaseDown,
       {"begin realm-1", "set password hash:new secret pw",
        "end reset links 0e0e0e0e-0000-4000-8000-0000000000a1",
        "revoke sessions 0e0e0e0e-0000-4000-8000-0000000000a1", kChanged, kRevoked, "rollback"},
       {"session.revoked"}},
  };
  // Each case gets a fresh World and Rig, so the journal and the outbox counter start from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    World world;
    world.revoke_fails = c.revoke_fails;
    world.enqueue_fails = c.enqueue_fails;
    Rig rig(world);
    // The changer uses the Rig's journalChanges as its runner, so its transaction steps appear in
    // the journal.
    appPasswordChanger changer(rig.identities, rig.emails, rig.changes);
    Status got = changer.ChangePassword(Context(), c.realm, kID, c.current, "new secret pw");
    // Root errors are compared, so an error wrapped with more text still matches.
    EXPECT_EQ(got.root(), c.want.root()) << got.text();
    EXPECT_EQ(got.ok(), c.want.ok());
    EXPECT_EQ(world.journal, c.journal);
    std::vector<std::string> failed;
    for (const std::string& line : logs.Lines()) {
      const auto j = nlohmann::json::parse(line);
      if (j["message"] == "Failed to enqueue webhook event") failed.push_back(j["event"]);
      // No log line may contain the new password, whichever path the case took.
      EXPECT_EQ(line.find("new secret pw"), std::string::npos) << line;
    }
    EXPECT_EQ(failed, c.failed_events);
  }
}

// Cases for both erasers. App erasure runs through journalChanges and journals "begin", the
// delete, the event, and "commit" or "rollback". Console erasure does not use the runner, so its
// journal shows only the delete.
TEST(AccountErasersTest, Steps) {
  const struct {
    std::string name;
    bool app_mode;  // appIdentityEraser, else selfAccountEraser
    std::string realm, id, current;
    Status delete_fails;
    int enqueue_fails;
    Status want;
    std::vector<std::string> journal;
  } cases[] = {
      {"app user erased",
       true,
       "realm-1",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "old",
       OkStatus(),
       -1,
       OkStatus(),
       {"begin realm-1", "delete realm-1 0e0e0e0e-0000-4000-8000-0000000000a1", kDeleted,
        "commit"}},
      {"app user wrong password",
       true,
       "realm-1",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "bad",
       OkStatus(),
       -1,
       identity::ErrInvalidCredentials,
       {}},
      {"app user of another realm",
       true,
       "realm-2",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "old",
       OkStatus(),
       -1,
       identity::ErrNotFound,
       {}},
      {"app user delete fails: no event",
       true,
       "realm-1",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "old",
       identity::ErrOwnsRealms,
       -1,
       identity::ErrOwnsRealms,
       {"begin realm-1", "delete realm-1 0e0e0e0e-0000-4000-8000-0000000000a1", "rollback"}},
      {"app user's event not queued: the delete is not kept",
       true,
       "realm-1",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "old",
       OkStatus(),
       0,
       ErrDatabaseDown,
       {"begin realm-1", "delete realm-1 0e0e0e0e-0000-4000-8000-0000000000a1", kDeleted,
        "rollback"}},
      {"console account erased in its own realm, silently",
       false,
       "",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "old",
       OkStatus(),
       -1,
       OkStatus(),
       {"delete realm-1 0e0e0e0e-0000-4000-8000-0000000000a1"}},
      {"console account wrong password",
       false,
       "",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "bad",
       OkStatus(),
       -1,
       identity::ErrInvalidCredentials,
       {}},
      {"console account gone", false, "", "id-2", "old", OkStatus(), -1, identity::ErrNotFound, {}},
      {"console account owning realms",
       false,
       "",
       "0e0e0e0e-0000-4000-8000-0000000000a1",
       "old",
       identity::ErrOwnsRealms,
       -1,
       identity::ErrOwnsRealms,
       {"delete realm-1 0e0e0e0e-0000-4000-8000-0000000000a1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::LogCapture logs;
    World world;
    world.delete_fails = c.delete_fails;
    world.enqueue_fails = c.enqueue_fails;
    Rig rig(world);
    appIdentityEraser app_eraser(rig.identities, rig.changes);
    selfAccountEraser self_eraser(rig.identities);
    // app_mode picks which eraser runs; the realm field is ignored for console erasure.
    Status got = c.app_mode ? app_eraser.EraseUser(Context(), c.realm, c.id, c.current)
                            : self_eraser.EraseSelf(Context(), c.id, c.current);
    EXPECT_EQ(got.root(), c.want.root()) << got.text();
    EXPECT_EQ(got.ok(), c.want.ok());
    EXPECT_EQ(world.journal, c.journal);
  }
}

// Accepts the password "old" for ada@example.com of realm-1 unless `locked`; records each try.
class recordingCredentials final : public credentials::Service {
 public:
  // Each try is recorded before any decision, so locked and overloaded tries still show in tries.
  Result<std::string> AuthorizeCredentials(const Context&, std::string_view realm_id,
                                           std::string_view email, std::string_view password,
                                           std::string_view client_address) override {
    tries.push_back(std::string(client_address) + " " + std::string(realm_id) + " " +
                    std::string(email) + " " + std::string(password));
    if (overloaded) return credentials::ErrOverloaded;
    // ErrUnauthorized, not an identity error; passwordLockout renames it to ErrInvalidCredentials.
    if (locked || realm_id != kRealm || email != "ada@example.com" || password != "old") {
      return credentials::ErrUnauthorized;
    }
    // Success yields kID, the id passwordLockout compares with the identity it read.
    return std::string(kID);
  }
  bool locked = false;
  bool overloaded = false;
  std::vector<std::string> tries;
};

// Journals which wrapped operation ran.
class journalOperations final : public identity::SelfEraser,
                                public identity::AppPasswordChanger,
                                public identity::AppIdentityEraser {
 public:
  // Each wrapped operation records its name and the id it was called with, and always succeeds.
  Status EraseSelf(const Context&, std::string_view id, std::string_view) override {
    ran.push_back("erase self " + std::string(id));
    return OkStatus();
  }
  Status ChangePassword(const Context&, std::string_view, std::string_view id, std::string_view,
                        std::string_view) override {
    ran.push_back("change " + std::string(id));
    return OkStatus();
  }
  Status EraseUser(const Context&, std::string_view, std::string_view id,
                   std::string_view) override {
    ran.push_back("erase user " + std::string(id));
    return OkStatus();
  }
  std::vector<std::string> ran;
};

TEST(PasswordLockoutTest, CurrentPasswordsAreTriedThroughTheSignInLockout) {
  enum Op { kChange, kEraseUser, kEraseSelf };
  // The sign-in key the lockout must use: the client address from the context, then the identity's
  // realm and email. Each try appends the password.
  const std::string tried = "198.51.100.7 realm-1 ada@example.com ";
  const struct {
    std::string name;
    Op op;
    std::string realm, current;
    bool locked;
    Status want;
    std::vector<std::string> tries, ran;
  } cases[] = {
      {"change",
       kChange,
       "realm-1",
       "old",
       false,
       OkStatus(),
       {tried + "old"},
       {"change 0e0e0e0e-0000-4000-8000-0000000000a1"}},
      {"change, wrong password",
       kChange,
       "realm-1",
       "bad",
       false,
       identity::ErrInvalidCredentials,
       {tried + "bad"},
       {}},
      {"change, key locked out",
       kChange,
       "realm-1",
       "old",
       true,
       identity::ErrInvalidCredentials,
       {tried + "old"},
       {}},
      {"change, identity of another realm",
       kChange,
       "realm-2",
       "old",
       false,
       identity::ErrNotFound,
       {},
       {}},
      {"app erasure",
       kEraseUser,
       "realm-1",
       "old",
       false,
       OkStatus(),
       {tried + "old"},
       {"erase user 0e0e0e0e-0000-4000-8000-0000000000a1"}},
      {"app erasure, key locked out",
       kEraseUser,
       "realm-1",
       "old",
       true,
       identity::ErrInvalidCredentials,
       {tried + "old"},
       {}},
      {"console erasure, in the account's own realm",
       kEraseSelf,
       "",
       "old",
       false,
       OkStatus(),
       {tried + "old"},
       {"erase self 0e0e0e0e-0000-4000-8000-0000000000a1"}},
      {"console erasure, wrong password",
       kEraseSelf,
       "",
       "bad",
       false,
       identity::ErrInvalidCredentials,
       {tried + "bad"},
       {}},
  };
  // Where the identity is not found in the given realm, the credential service is never tried and
  // the tries list stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    Rig rig(world);
    recordingCredentials credentials;
    credentials.locked = c.locked;
    journalOperations inner;
    // One journalOperations object plays all three wrapped operations, and its list shows which of
    // them ran.
    passwordLockout lockout(rig.identities, credentials, inner, inner, inner);
    // check reads the client address back from the context through auth::ClientAddress.
    const Context ctx = auth::withClientAddress(Context(), "198.51.100.7");
    Status got;
    switch (c.op) {
      case kChange:
        got = lockout.ChangePassword(ctx, c.realm, kID, c.current, "new");
        break;
      case kEraseUser:
        got = lockout.EraseUser(ctx, c.realm, kID, c.current);
        break;
      case kEraseSelf:
        // EraseSelf takes no realm; the realm in the expected try comes from the identity's own
        // row.
        got = lockout.EraseSelf(ctx, kID, c.current);
        break;
    }
    EXPECT_EQ(got.root(), c.want.root()) << got.text();
    EXPECT_EQ(got.ok(), c.want.ok());
    // The exact tries show each operation tries the password once, under the same key.
    EXPECT_EQ(credentials.tries, c.tries);
    // An empty list proves the wrapped operation never ran after a refused check.
    EXPECT_EQ(inner.ran, c.ran);
  }
}

// A check the hashing queue had no room for says so: it is no wrong password, and nothing runs.
TEST(PasswordLockoutTest, AFullHashingQueueIsNoWrongPassword) {
  World world;
  Rig rig(world);
  recordingCredentials credentials;
  // Every try answers overloaded, whatever the password or lockout state.
  credentials.overloaded = true;
  journalOperations inner;
  passwordLockout lockout(rig.identities, credentials, inner, inner, inner);
  const Context ctx = auth::withClientAddress(Context(), "198.51.100.7");
  // All three calls run while the braced list is built, before the loop checks any of them.
  for (const Status& got :
       {lockout.ChangePassword(ctx, "realm-1", kID, "old", "new"),
        lockout.EraseUser(ctx, "realm-1", kID, "old"), lockout.EraseSelf(ctx, kID, "old")}) {
    EXPECT_TRUE(Is(got, identity::ErrHashOverloaded)) << got.text();
  }
  // None of the wrapped operations ran for an overloaded check.
  EXPECT_TRUE(inner.ran.empty());
}

}  // namespace
}  // namespace velmo::app
