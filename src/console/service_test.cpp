/*
 * Tests AdminService against in-memory collaborators that all append to one journal in World, so
 * each case checks both the returned status and the exact order of calls across app lookup,
 * identities, sessions, events, verification mail and transactions. A failure is injected by
 * naming one journal operation: that step returns the chosen error, and the journal shows where
 * the service stopped, which steps ran inside a transaction and whether it ended in Commit or
 * Rollback. A second test checks that every operation starts with the app ownership check and
 * stops there when it fails.
 */
#include "console/service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "identity/errors.hpp"
#include "registry/errors.hpp"

namespace velmo::console {
namespace {

// The error injected for failures that are not domain errors.
inline constexpr Error ErrDatabaseDown{"connection refused"};

constexpr std::string_view kOwner = "owner-1";
constexpr std::string_view kApp = "app-1";
constexpr std::string_view kRealm = "realm-1";
constexpr std::string_view kIdentity = "identity-1";

// Every collaborator writes what it was asked into one journal, so a test sees the order of the
// steps across them. Each fails on demand: `fail_step` names the journal entry's operation.
struct World {
  std::vector<std::string> journal;
  std::string fail_step;
  Status fail = ErrDatabaseDown;
  // Copied into every identity that GetInRealm returns; resend cases use it to choose between
  // sending and ErrAlreadyVerified.
  bool verified = false;  // the email_verified flag of every identity read

  // Journals the step before deciding whether it fails, so a failing step is always the last entry
  // before the service stops.
  Status step(std::string op, std::initializer_list<std::string_view> args) {
    std::string entry = op;
    // A space goes before each argument, e.g. step("GetApp", {"owner-1", "app-1"}) gives "GetApp
    // owner-1 app-1"; with no arguments the entry is just the name, as with "Commit".
    for (std::string_view a : args) (entry += ' ') += a;
    journal.push_back(std::move(entry));
    // Fails only when op equals fail_step exactly, and then returns the error in fail.
    return op == fail_step ? fail : OkStatus();
  }
};

// One app, kApp of kOwner in kRealm; anything else is not found.
class fakeApps final : public AppResolver {
 public:
  explicit fakeApps(World& world) : world_(world) {}
  Result<registry::App> GetApp(const Context&, std::string_view owner_id,
                               std::string_view app_id) override {
    // Journaled before the ownership test, so a mismatched owner still leaves one GetApp entry.
    VELMO_RETURN_IF_ERROR(world_.step("GetApp", {owner_id, app_id}));
    // Only the exact pair owner-1 and app-1 resolves.
    if (owner_id != kOwner || app_id != kApp) return registry::ErrNotFound;
    registry::App app;
    app.id = app_id;
    // The fixed realm and name are why later entries read "realm-1" and why the resend mail
    // carries "Shop".
    app.realm_id = kRealm;
    app.name = "Shop";
    return app;
  }

 private:
  World& world_;
};

class fakeIdentities final : public IdentityAdmin {
 public:
  explicit fakeIdentities(World& world) : world_(world) {}
  Result<identity::Identity> AdminCreate(const Context&, std::string_view realm_id,
                                         std::string_view email, std::string_view) override {
    // A created identity always has the id "new-id".
    return row(world_.step("AdminCreate", {realm_id, email}), realm_id, "new-id");
  }
  Status Delete(const Context&, std::string_view realm_id, std::string_view id) override {
    return world_.step("Delete", {realm_id, id});
  }
  Result<identity::Identity> GetInRealm(const Context&, std::string_view realm_id,
                                        std::string_view id) override {
    // On success the verified flag comes from the World rather than from any stored row.
    Result<identity::Identity> got = row(world_.step("GetInRealm", {realm_id, id}), realm_id, id);
    if (got.ok()) got->email_verified = world_.verified;
    return got;
  }
  Result<std::vector<identity::Identity>> ListInRealm(const Context&,
                                                      std::string_view realm_id) override {
    VELMO_RETURN_IF_ERROR(world_.step("ListInRealm", {realm_id}));
    // Always one row, with kIdentity as its id, in the requested realm.
    return std::vector<identity::Identity>{*row(OkStatus(), realm_id, kIdentity)};
  }
  Result<identity::CursorPage> SearchInRealm(const Context&, std::string_view realm_id,
                                             std::string_view q, int limit,
                                             std::string_view cursor) override {
    VELMO_RETURN_IF_ERROR(
        world_.step("SearchInRealm", {realm_id, q, std::to_string(limit), cursor}));
    // An empty page: search cases check only the journaled arguments.
    return identity::CursorPage{};
  }
  Result<std::string> HashNewPassword(const Context&, std::string_view realm_id,
                                      std::string_view) override {
    VELMO_RETURN_IF_ERROR(world_.step("HashNewPassword", {realm_id}));
    // The fixed "hash" shows up in the SetPasswordHash entry, which shows the service stores what
    // it was given.
    return std::string("hash");
  }
  Result<identity::Identity> SetPasswordHash(const Context&, std::string_view realm_id,
                                             std::string_view id, std::string_view hash) override {
    return row(world_.step("SetPasswordHash", {realm_id, id, hash}), realm_id, id);
  }
  Result<identity::Identity> SetDisabled(const Context&, std::string_view realm_id,
                                         std::string_view id, bool disabled) override {
    // The flag is journaled as "true" or "false", so enable and disable cases can be told apart.
    return row(world_.step("SetDisabled", {realm_id, id, disabled ? "true" : "false"}), realm_id,
               id);
  }
  Result<identity::Identity> SetEmail(const Context&, std::string_view realm_id,
                                      std::string_view id, std::string_view email) override {
    return row(world_.step("SetEmail", {realm_id, id, email}), realm_id, id);
  }

 private:
  static Result<identity::Identity> row(const Status& s, std::string_view realm_id,
                                        std::string_view id) {
    if (!s.ok()) return s;
    identity::Identity i;
    i.id = id;
    i.realm_id = realm_id;
    i.email = "ada@example.com";
    return i;
  }
  World& world_;
};

// One object serves as both session revoker and reset links, and AdminService receives it in both
// slots.
class fakeSessions final : public SessionRevoker, public email::ResetLinks {
 public:
  explicit fakeSessions(World& world) : world_(world) {}
  // The method is const, but it can still journal because world_ is a reference.
  Status RevokeAllForIdentity(const Context&, const std::string& identity_id) const override {
    return world_.step("RevokeAllForIdentity", {identity_id});
  }
  Status EndResetLinks(const Context&, std::string_view identity_id) override {
    return world_.step("EndResetLinks", {identity_id});
  }

 private:
  World& world_;
};

class fakeEvents final : public IdentityEvents {
 public:
  explicit fakeEvents(World& world) : world_(world) {}
  Status IdentityDeleted(const Context&, std::string_view realm_id, std::string_view identity_id,
                         std::string_view email) override {
    return world_.step("IdentityDeleted", {realm_id, identity_id, email});
  }
  Status SessionsRevoked(const Context&, std::string_view realm_id, std::string_view identity_id,
                         std::string_view reason) override {
    return world_.step("SessionsRevoked", {realm_id, identity_id, reason});
  }

 private:
  World& world_;
};

class fakeVerifications final : public email::VerificationSender {
 public:
  explicit fakeVerifications(World& world) : world_(world) {}
  Status SendVerification(const Context&, std::string_view realm_id, std::string_view identity_id,
                          std::string_view email, std::string_view app_name) override {
    return world_.step("SendVerification", {realm_id, identity_id, email, app_name});
  }

 private:
  World& world_;
};

// Journals where the transaction begins and how it ends, around the collaborators of the world.
class fakeTransactions final : public Transactions {
 public:
  fakeTransactions(World& world, IdentityAdmin& identities, SessionRevoker& sessions,
                   IdentityEvents& events, email::ResetLinks& links)
      : world_(world),
        identities_(identities),
        sessions_(sessions),
        events_(events),
        links_(links) {}
  // Journals Begin with the realm, runs the body with the fakes it was given, then journals Commit
  // if the body succeeded or Rollback if not. The body's status is returned unchanged, and no
  // earlier journal entry is undone.
  Status Run(const Context&, std::string_view realm_id,
             const std::function<Status(IdentityAdmin&, SessionRevoker&, IdentityEvents&,
                                        email::ResetLinks&)>& body) override {
    (void)world_.step("Begin", {realm_id});
    Status s = body(identities_, sessions_, events_, links_);
    (void)world_.step(s.ok() ? "Commit" : "Rollback", {});
    return s;
  }

 private:
  World& world_;
  IdentityAdmin& identities_;
  SessionRevoker& sessions_;
  IdentityEvents& events_;
  email::ResetLinks& links_;
};

using Operation = std::function<Status(AdminManager&, std::string_view owner)>;

// Each operation makes one AdminManager call on kApp with fixed arguments and reduces it to a
// Status, so a case only needs to compare statuses.
const Operation kList = [](AdminManager& a, std::string_view owner) {
  return a.ListIdentities(Context(), owner, kApp).status();
};
const Operation kCreate = [](AdminManager& a, std::string_view owner) {
  return a.CreateIdentity(Context(), owner, kApp, "bo@example.com", "pw").status();
};
const Operation kSetEmail = [](AdminManager& a, std::string_view owner) {
  return a.SetEmail(Context(), owner, kApp, kIdentity, "bo@example.com").status();
};
const Operation kDisable = [](AdminManager& a, std::string_view owner) {
  return a.SetDisabled(Context(), owner, kApp, kIdentity, true).status();
};
const Operation kReset = [](AdminManager& a, std::string_view owner) {
  return a.ResetPassword(Context(), owner, kApp, kIdentity, "pw");
};
const Operation kRevoke = [](AdminManager& a, std::string_view owner) {
  return a.RevokeSessions(Context(), owner, kApp, kIdentity);
};
const Operation kDelete = [](AdminManager& a, std::string_view owner) {
  return a.DeleteIdentity(Context(), owner, kApp, kIdentity);
};
const Operation kSearch = [](AdminManager& a, std::string_view owner) {
  // These arguments appear in the journal as "SearchInRealm realm-1 ada 20 c1", with the limit
  // converted to text.
  return a.SearchIdentities(Context(), owner, kApp, "ada", 20, "c1").status();
};
const Operation kResend = [](AdminManager& a, std::string_view owner) {
  return a.ResendVerification(Context(), owner, kApp, kIdentity);
};

// One scenario: the step to fail and its error, the status wanted, the full expected journal, and
// the verified flag for identities that are read.
struct Case {
  std::string name;
  Operation op;
  std::string fail_step;  // empty: every step succeeds
  Status fail;
  Status want;
  std::vector<std::string> journal;
  bool verified = false;
};

TEST(AdminServiceTest, Steps) {
  // The entry every case expects first: the ownership check for the test owner and app.
  const std::string app = "GetApp owner-1 app-1";
  const Case cases[] = {
      {"list", kList, "", OkStatus(), OkStatus(), {app, "ListInRealm realm-1"}},
      {"create", kCreate, "", OkStatus(), OkStatus(), {app, "AdminCreate realm-1 bo@example.com"}},
      {"create taken",
       kCreate,
       "AdminCreate",
       identity::ErrEmailTaken,
       identity::ErrEmailTaken,
       {app, "AdminCreate realm-1 bo@example.com"}},
      {"set email",
       kSetEmail,
       "",
       OkStatus(),
       OkStatus(),
       {app, "SetEmail realm-1 identity-1 bo@example.com"}},
      {"disable ends every session",
       kDisable,
       "",
       OkStatus(),
       OkStatus(),
       {app, "Begin realm-1", "SetDisabled realm-1 identity-1 true",
        "RevokeAllForIdentity identity-1", "SessionsRevoked realm-1 identity-1 identity_disabled",
        "Commit"}},
      {"disable with revocation failing announces nothing and keeps nothing",
       kDisable,
       "RevokeAllForIdentity",
       ErrDatabaseDown,
       ErrDatabaseDown,
       {app, "Begin realm-1", "SetDisabled realm-1 identity-1 true",
        "RevokeAllForIdentity identity-1", "Rollback"}},
      {"disable whose event cannot be queued keeps nothing",
       kDisable,
       "SessionsRevoked",
       ErrDatabaseDown,
       ErrDatabaseDown,
       {app, "Begin realm-1", "SetDisabled realm-1 identity-1 true",
        "RevokeAllForIdentity identity-1", "SessionsRevoked realm-1 identity-1 identity_disabled",
        "Rollback"}},
      {"enable ends nothing",
       [](AdminManager& a, std::string_view owner) {
         return a.SetDisabled(Context(), owner, kApp, kIdentity, false).status();
       },
       "",
       OkStatus(),
       OkStatus(),
       {app, "Begin realm-1", "SetDisabled realm-1 identity-1 false", "Commit"}},
      {"reset ends the reset links and every session in one transaction",
       kReset,
       "",
       OkStatus(),
       OkStatus(),
       {app, "HashNewPassword realm-1", "Begin realm-1", "SetPasswordHash realm-1 identity-1 hash",
        "EndResetLinks identity-1", "RevokeAllForIdentity identity-1", "Commit"}},
      {"reset refused by the password policy begins nothing",
       kReset,
       "HashNewPassword",
       identity::ErrPasswordPolicy,
       identity::ErrPasswordPolicy,
       {app, "HashNewPassword realm-1"}},
      {"reset with the links not ended keeps nothing",
       kReset,
       "EndResetLinks",
       ErrDatabaseDown,
       ErrDatabaseDown,
       {app, "HashNewPassword realm-1", "Begin realm-1", "SetPasswordHash realm-1 identity-1 hash",
        "EndResetLinks identity-1", "Rollback"}},
      {"reset outside the realm",
       kReset,
       "SetPasswordHash",
       identity::ErrNotFound,
       identity::ErrNotFound,
       {app, "HashNewPassword realm-1", "Begin realm-1", "SetPasswordHash realm-1 identity-1 hash",
        "Rollback"}},
      {"reset with revocation failing keeps nothing",
       kReset,
       "RevokeAllForIdentity",
       ErrDatabaseDown,
       ErrDatabaseDown,
       {app, "HashNewPassword realm-1", "Begin realm-1", "SetPasswordHash realm-1 identity-1 hash",
        "EndResetLinks identity-1", "RevokeAllForIdentity identity-1", "Rollback"}},
      {"revoke proves membership",
       kRevoke,
       "",
       OkStatus(),
       OkStatus(),
       {app, "GetInRealm realm-1 identity-1", "RevokeAllForIdentity identity-1"}},
      {"revoke outside the realm",
       kRevoke,
       "GetInRealm",
       identity::ErrNotFound,
       identity::ErrNotFound,
       {app, "GetInRealm realm-1 identity-1"}},
      {"delete announces the former address",
       kDelete,
       "",
       OkStatus(),
       OkStatus(),
       {app, "Begin realm-1", "GetInRealm realm-1 identity-1", "Delete realm-1 identity-1",
        "IdentityDeleted realm-1 identity-1 ada@example.com", "Commit"}},
      {"delete outside the realm",
       kDelete,
       "GetInRealm",
       identity::ErrNotFound,
       identity::ErrNotFound,
       {app, "Begin realm-1", "GetInRealm realm-1 identity-1", "Rollback"}},
      {"failed delete announces nothing",
       kDelete,
       "Delete",
       ErrDatabaseDown,
       ErrDatabaseDown,
       {app, "Begin realm-1", "GetInRealm realm-1 identity-1", "Delete realm-1 identity-1",
        "Rollback"}},
      {"delete whose event cannot be queued keeps the identity",
       kDelete,
       "IdentityDeleted",
       ErrDatabaseDown,
       ErrDatabaseDown,
       {app, "Begin realm-1", "GetInRealm realm-1 identity-1", "Delete realm-1 identity-1",
        "IdentityDeleted realm-1 identity-1 ada@example.com", "Rollback"}},
      {"search in the app's realm",
       kSearch,
       "",
       OkStatus(),
       OkStatus(),
       {app, "SearchInRealm realm-1 ada 20 c1"}},
      {"resend names the app",
       kResend,
       "",
       OkStatus(),
       OkStatus(),
       {app, "GetInRealm realm-1 identity-1",
        "SendVerification realm-1 identity-1 ada@example.com Shop"}},
      {"resend to a verified address sends nothing",
       kResend,
       "",
       OkStatus(),
       ErrAlreadyVerified,
       {app, "GetInRealm realm-1 identity-1"},
       true},
      {"resend outside the realm",
       kResend,
       "GetInRealm",
       identity::ErrNotFound,
       identity::ErrNotFound,
       {app, "GetInRealm realm-1 identity-1"}},
      {"resend failing to send",
       kResend,
       "SendVerification",
       ErrDatabaseDown,
       ErrDatabaseDown,
       {app, "GetInRealm realm-1 identity-1",
        "SendVerification realm-1 identity-1 ada@example.com Shop"}},
  };
  // Each case gets a fresh World and fresh fakes, so no journal entries or failures carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.fail_step = c.fail_step;
    world.fail = c.fail;
    world.verified = c.verified;
    fakeApps apps(world);
    fakeIdentities identities(world);
    fakeSessions sessions(world);
    fakeEvents events(world);
    fakeVerifications verifications(world);
    // sessions goes in twice, as revoker and as reset links, matching the two roles fakeSessions
    // implements.
    AdminService admin(apps, identities, sessions, sessions, events, verifications);
    // The transaction fake wraps the same fakes, so steps inside a transaction journal into the
    // same World as the steps outside it.
    fakeTransactions tx(world, identities, sessions, events, sessions);
    admin.UseTransactions(tx);
    Status got = c.op(admin, kOwner);
    // Success must match; failing cases must then agree on root(), not on the full status text.
    EXPECT_EQ(got.ok(), c.want.ok()) << got.text();
    if (!c.want.ok()) {
      EXPECT_EQ(got.root(), c.want.root()) << got.text();
    }
    // The whole journal must match, so any extra, missing or reordered step fails the case.
    EXPECT_EQ(world.journal, c.journal);
  }
}

// Every operation starts with the ownership check and stops at its error: another owner's app
// is not found, and a failing lookup is passed on unchanged.
TEST(AdminServiceTest, EveryOperationStopsAtTheAppCheck) {
  // Every AdminManager operation this file exercises.
  const struct {
    std::string name;
    Operation op;
  } ops[] = {{"list", kList},       {"create", kCreate}, {"set email", kSetEmail},
             {"disable", kDisable}, {"reset", kReset},   {"revoke", kRevoke},
             {"delete", kDelete},   {"search", kSearch}, {"resend", kResend}};
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    // Two runs for each operation: a foreign owner with a working lookup must give
    // registry::ErrNotFound, and the right owner with a failing lookup must give the injected
    // error unchanged.
    for (const bool lookup_fails : {false, true}) {
      World world;
      if (lookup_fails) world.fail_step = "GetApp";
      fakeApps apps(world);
      fakeIdentities identities(world);
      fakeSessions sessions(world);
      fakeEvents events(world);
      fakeVerifications verifications(world);
      // No transactions are installed here; each operation must stop before it would use one.
      AdminService admin(apps, identities, sessions, sessions, events, verifications);
      // The failing run uses the right owner, so its error can only come from the injected lookup
      // failure and not from the ownership test.
      const std::string_view owner = lookup_fails ? kOwner : "someone-else";
      Status got = op.op(admin, owner);
      EXPECT_TRUE(Is(got, lookup_fails ? ErrDatabaseDown : registry::ErrNotFound)) << got.text();
      // Only the GetApp entry may appear: no identity, session, event, mail or transaction step
      // ran.
      EXPECT_EQ(world.journal, std::vector<std::string>{"GetApp " + std::string(owner) + " app-1"});
    }
  }
}

}  // namespace
}  // namespace velmo::console
