/*
 * Exercises the Postgres app and realm stores against a real database, starting each test from
 * empty tables. The fixture builds both stores over one shared pool, then seeds an ownerless
 * Console Realm and two account identities in it that own the apps made by the tests. Apps are
 * made through the store's own Create, and Count runs raw SQL so a test can check rows that no
 * store read exposes, such as NULL columns or leftover keys. The tests cover the create
 * transaction, the scoping and order of reads, patch rules, deletes, per-owner name uniqueness
 * under concurrency, and errors passed through from the database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "registry/errors.hpp"
#include "registry/postgres_store.hpp"

namespace velmo::registry {
namespace {

using namespace std::chrono_literals;

// The database keeps microseconds; test times are whole seconds so they read back equal.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));

// Each test gets fresh tables, so ids and names made in one test never meet another's.
class RegistryStoreTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // When this returns false, no store is built and the rest of the setup is skipped.
    if (!SetUpEmptyTables()) return;
    // Both stores share the fixture's pool, so rows written through one are seen by the other and
    // by Count.
    apps_ = std::make_unique<postgresAppStore>(pool());
    realms_ = std::make_unique<postgresRealmStore>(pool());
    // The Console Realm has no owner; its identities own everything else.
    console_realm_ = NewOwnerlessRealm();
    // Two owners, so tests can show that reads and name checks stay inside one owner's apps.
    owner_ = NewAccount("owner@example.com");
    other_owner_ = NewAccount("other@example.com");
  }

  // Accounts are identities of the Console Realm, which is how an app owner is modelled here.
  std::string NewAccount(std::string_view email) { return NewIdentity(console_realm_, email); }

  // Creates an app through the store with a fresh key; fails the test when that fails.
  App Create(std::string_view owner, std::string_view name, TimePoint created = kT0) {
    // Only the members a caller sets before Create are filled in here; client_type and
    // require_pkce keep App's defaults.
    App app;
    app.id = NewUUID();
    app.owner_identity_id = owner;
    app.name = name;
    app.created_at = created;
    // A random 32-byte hash per app keeps the unique key-hash column from clashing between apps.
    // The store fills app.realm_id, which the returned copy then carries.
    Status s = apps_->Create(ctx_, app, HexEncode(RandomBytes(32)), "Admin");
    EXPECT_TRUE(s.ok()) << s.text();
    return app;
  }

  // Runs a query with one parameter that yields a single count, for checking table contents
  // directly.
  int64_t Count(std::string_view sql, std::string_view arg) {
    // Starts at -1 so a failed scan can never pass as a count of zero.
    int64_t n = -1;
    Status s = pool().QueryRow(ctx_, sql, {arg}).Scan(n);
    EXPECT_TRUE(s.ok()) << s.text();
    return n;
  }

  // One default context shared by every call, including those made from the writer threads.
  Context ctx_;
  std::unique_ptr<postgresAppStore> apps_;
  std::unique_ptr<postgresRealmStore> realms_;
  std::string console_realm_;
  std::string owner_;
  std::string other_owner_;
};

// Compares all nine App members, so any member a store drops or alters on a round trip fails here.
void ExpectSameApp(const App& got, const App& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.realm_id, want.realm_id);
  EXPECT_EQ(got.owner_identity_id, want.owner_identity_id);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.webhook_url, want.webhook_url);
  EXPECT_EQ(got.redirect_uris, want.redirect_uris);
  EXPECT_EQ(got.created_at, want.created_at);
  EXPECT_EQ(got.client_type, want.client_type);
  EXPECT_EQ(got.require_pkce, want.require_pkce);
}

// Works for any record type with an id member, for example both App and Realm lists, keeping their
// order.
std::vector<std::string> IDs(const auto& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

// The name is only spaces: the store keeps it as given, since trimming belongs to CleanName in the
// service.
TEST_F(RegistryStoreTest, CreateMakesRealmAppAndFirstKey) {
  App app;
  app.id = NewUUID();
  app.owner_identity_id = owner_;
  app.name = "   ";
  app.created_at = kT0;
  const std::string hash = HexEncode(RandomBytes(32));
  ASSERT_TRUE(apps_->Create(ctx_, app, hash, "Admin").ok());
  // Create fills realm_id with the id of the realm it made, which must be a UUID from the
  // database.
  ASSERT_TRUE(IsUUID(app.realm_id)) << app.realm_id;

  Result<App> got = apps_->GetByID(ctx_, app.id);
  ASSERT_TRUE(got.ok()) << got.status().text();
  ExpectSameApp(*got, app);
  // An app created without a webhook reads back as empty text, while the row holds NULL and an
  // empty array, as the next check shows.
  EXPECT_EQ(got->webhook_url, "");
  EXPECT_TRUE(got->redirect_uris.empty());
  EXPECT_EQ(Count("SELECT count(*) FROM app WHERE id = $1 AND webhook_url IS NULL"
                  " AND redirect_uris = '{}'",
                  app.id),
            1);

  // The realm carries the app's name and owner and accepts sign-ups by default.
  Result<Realm> realm = realms_->Get(ctx_, app.realm_id);
  ASSERT_TRUE(realm.ok()) << realm.status().text();
  EXPECT_EQ(realm->name, "   ");
  EXPECT_EQ(realm->owner_identity_id, owner_);
  EXPECT_TRUE(realm->registration_enabled);
  // app_count is computed on read, so 1 here shows the new app really sits in the new realm.
  EXPECT_EQ(realm->app_count, 1);

  // The API key table is read directly, since key records never carry the hash.
  std::string label;
  std::string stored_app;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_, "SELECT app_id, label FROM api_key WHERE hash = $1", {hash})
                  .Scan(stored_app, label)
                  .ok());
  EXPECT_EQ(stored_app, app.id);
  EXPECT_EQ(label, "Admin");
}

// Each failing create must roll back the realm it made first, leaving only the first app and its
// one key.
TEST_F(RegistryStoreTest, FailedCreateLeavesNothingBehind) {
  App first = Create(owner_, "first");
  std::string first_hash;
  ASSERT_TRUE(pool()
                  .QueryRow(ctx_, "SELECT hash FROM api_key WHERE app_id = $1", {first.id})
                  .Scan(first_hash)
                  .ok());

  // Each case fails at a different statement of the transaction.
  const struct {
    const char* name;
    std::string id;
    std::string owner;
    std::string hash;
  } cases[] = {
      {"owner is no identity", NewUUID(), NewUUID(), HexEncode(RandomBytes(32))},
      {"app id taken", first.id, owner_, HexEncode(RandomBytes(32))},
      {"key hash taken", NewUUID(), owner_, first_hash},
  };
  // In order: an owner that is no identity, an app id already used, and the first app's key hash
  // reused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.id = c.id;
    app.owner_identity_id = c.owner;
    app.name = "doomed";
    app.created_at = kT0;
    Status s = apps_->Create(ctx_, app, c.hash, "Admin");
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.code().empty()) << s.text();
    // realm_id stays empty on failure, so a caller never sees the id of a realm that was rolled
    // back.
    EXPECT_TRUE(app.realm_id.empty());
    EXPECT_EQ(Count("SELECT count(*) FROM realm WHERE name = $1", "doomed"), 0);
  }
  // Only "first" is left in the app table after all three failures.
  EXPECT_EQ(Count("SELECT count(*) FROM app WHERE name <> $1", "first"), 0);
  // The one "Admin" key is the first app's, so no failed case left a key behind.
  EXPECT_EQ(Count("SELECT count(*) FROM api_key WHERE label = $1", "Admin"), 1);
}

// Creation times are given out of order: late at 2h, early at 1h, foreign (another owner) at 0h.
TEST_F(RegistryStoreTest, AppReadsAreScopedAndOrdered) {
  App late = Create(owner_, "late", kT0 + 2h);
  App early = Create(owner_, "early", kT0 + 1h);
  App foreign = Create(other_owner_, "foreign", kT0);
  // No operation adds an app to an existing realm; put a second one there by hand.
  App sibling = early;
  sibling.id = NewUUID();
  sibling.name = "sibling";
  sibling.created_at = kT0 + 3h;
  // Written with SQL, since Create always makes a new realm for its app.
  ASSERT_TRUE(pool()
                  .Exec(ctx_,
                        "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris,"
                        " created_at) VALUES ($1, $2, $3, $4, '{}', $5)",
                        {sibling.id, sibling.realm_id, owner_, sibling.name, sibling.created_at})
                  .ok());

  Result<std::vector<App>> mine = apps_->ListByOwner(ctx_, owner_);
  ASSERT_TRUE(mine.ok()) << mine.status().text();
  // Sorted by created_at: early (1h), late (2h), sibling (3h); foreign belongs to another owner
  // and is left out.
  EXPECT_EQ(IDs(*mine), (std::vector<std::string>{early.id, late.id, sibling.id}));

  Result<std::vector<App>> in_realm = apps_->ListByRealmID(ctx_, early.realm_id);
  ASSERT_TRUE(in_realm.ok()) << in_realm.status().text();
  // Only the two apps of early's realm, oldest first; late lives in a realm of its own.
  EXPECT_EQ(IDs(*in_realm), (std::vector<std::string>{early.id, sibling.id}));

  // Of early (1h) and sibling (3h), the oldest app in the realm is early.
  Result<App> oldest = apps_->GetByRealmID(ctx_, early.realm_id);
  ASSERT_TRUE(oldest.ok()) << oldest.status().text();
  ExpectSameApp(*oldest, early);

  Result<App> by_id = apps_->GetByID(ctx_, foreign.id);
  ASSERT_TRUE(by_id.ok()) << by_id.status().text();
  ExpectSameApp(*by_id, foreign);

  // Nothing matching is an empty list for lists and ErrNotFound for single reads.
  for (const std::string& id : {NewUUID(), console_realm_}) {
    SCOPED_TRACE(id);
    Result<std::vector<App>> none = apps_->ListByOwner(ctx_, id);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    none = apps_->ListByRealmID(ctx_, id);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(Is(apps_->GetByID(ctx_, id), ErrNotFound));
    EXPECT_TRUE(Is(apps_->GetByRealmID(ctx_, id), ErrNotFound));
  }
}

// The list keeps a duplicate entry and an upper-case scheme: the store writes it verbatim, without
// removing duplicates or normalizing.
TEST_F(RegistryStoreTest, UpdateChangesOnlyTheMembersGiven) {
  App app = Create(owner_, "app");
  const std::vector<std::string> uris = {"HTTPS://a.example/cb?x=1", "http://b.example:8080/",
                                         "HTTPS://a.example/cb?x=1"};
  Result<App> updated = apps_->Update(
      ctx_, app.id, {.redirect_uris = uris, .webhook_url = "https://hooks.example/in"});
  ASSERT_TRUE(updated.ok()) << updated.status().text();
  app.redirect_uris = uris;
  app.webhook_url = "https://hooks.example/in";
  ExpectSameApp(*updated, app);

  // Each member alone leaves the other as it was; an empty patch changes nothing.
  updated = apps_->Update(
      ctx_, app.id, {.redirect_uris = std::nullopt, .webhook_url = "https://hooks.example/two"});
  // Only the webhook changed; the redirect list from the first update stays.
  ASSERT_TRUE(updated.ok()) << updated.status().text();
  app.webhook_url = "https://hooks.example/two";
  ExpectSameApp(*updated, app);
  updated = apps_->Update(
      ctx_, app.id,
      {.redirect_uris = std::vector<std::string>{uris[1]}, .webhook_url = std::nullopt});
  // Now only the redirect list changed, down to its one middle entry.
  ASSERT_TRUE(updated.ok()) << updated.status().text();
  app.redirect_uris = {uris[1]};
  ExpectSameApp(*updated, app);
  // An empty patch changes nothing and still returns the current app.
  updated = apps_->Update(ctx_, app.id, {});
  ASSERT_TRUE(updated.ok()) << updated.status().text();
  ExpectSameApp(*updated, app);

  // Present but empty members clear the stored values.
  updated =
      apps_->Update(ctx_, app.id, {.redirect_uris = std::vector<std::string>{}, .webhook_url = ""});
  ASSERT_TRUE(updated.ok()) << updated.status().text();
  EXPECT_TRUE(updated->redirect_uris.empty());
  EXPECT_EQ(updated->webhook_url, "");
  // Empty text is stored as such, not as NULL.
  EXPECT_EQ(Count("SELECT count(*) FROM app WHERE id = $1 AND webhook_url = ''"
                  " AND redirect_uris = '{}'",
                  app.id),
            1);
  // A fresh read matches what Update returned, so Update reports the stored row.
  Result<App> reread = apps_->GetByID(ctx_, app.id);
  ASSERT_TRUE(reread.ok());
  ExpectSameApp(*reread, *updated);

  // A missing app is ErrNotFound even when the patch is valid.
  EXPECT_TRUE(
      Is(apps_->Update(ctx_, NewUUID(), {.redirect_uris = uris, .webhook_url = std::nullopt}),
         ErrNotFound));
}

TEST_F(RegistryStoreTest, ClientSettingsChangeOnlyWhenGiven) {
  App app = Create(owner_, "app");
  // These are App's member defaults on the local copy; the first step then shows the stored row
  // holds the same values.
  EXPECT_EQ(app.client_type, "confidential");
  EXPECT_FALSE(app.require_pkce);
  // The steps build on each other: each patch applies to the state left by the step before it.
  const struct {
    const char* name;
    AppPatch patch;
    std::string type;
    bool pkce;
  } steps[] = {
      {"a new app's defaults kept", {}, "confidential", false},
      {"pkce required", {.require_pkce = true}, "confidential", true},
      {"public, pkce kept", {.client_type = "public"}, "public", true},
      {"both", {.client_type = "confidential", .require_pkce = false}, "confidential", false},
  };
  // For example, step three sets only the type to public, so require_pkce stays true from step
  // two.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Result<App> updated = apps_->Update(ctx_, app.id, s.patch);
    ASSERT_TRUE(updated.ok()) << updated.status().text();
    EXPECT_EQ(updated->client_type, s.type);
    EXPECT_EQ(updated->require_pkce, s.pkce);
    Result<App> reread = apps_->GetByID(ctx_, app.id);
    ASSERT_TRUE(reread.ok());
    ExpectSameApp(*reread, *updated);
  }
  // The table itself refuses any other type.
  EXPECT_FALSE(apps_->Update(ctx_, app.id, {.client_type = "spa"}).ok());
}

TEST_F(RegistryStoreTest, DeletingAnAppKeepsItsRealm) {
  App app = Create(owner_, "app");
  // Deleting the app also removes its keys, while its realm stays.
  ASSERT_TRUE(apps_->Delete(ctx_, app.id).ok());
  EXPECT_TRUE(Is(apps_->GetByID(ctx_, app.id), ErrNotFound));
  EXPECT_EQ(Count("SELECT count(*) FROM api_key WHERE app_id = $1", app.id), 0);
  Result<Realm> realm = realms_->Get(ctx_, app.realm_id);
  ASSERT_TRUE(realm.ok()) << realm.status().text();
  // The realm survives with no apps, so its computed count is zero.
  EXPECT_EQ(realm->app_count, 0);
  // Deleting nothing is not an error.
  EXPECT_TRUE(apps_->Delete(ctx_, app.id).ok());
}

// b is deleted so its realm is listed with zero apps; c belongs to the other owner.
TEST_F(RegistryStoreTest, RealmListingsCountAppsAndSkipTheConsoleRealm) {
  App a = Create(owner_, "a", kT0);
  App b = Create(owner_, "b", kT0 + 1s);
  Create(other_owner_, "c", kT0);
  ASSERT_TRUE(apps_->Delete(ctx_, b.id).ok());

  Result<std::vector<Realm>> mine = realms_->ListByOwner(ctx_, owner_);
  ASSERT_TRUE(mine.ok()) << mine.status().text();
  // ASSERT, so the indexing below stays in bounds; the expected order is a's realm, then b's.
  ASSERT_EQ(IDs(*mine), (std::vector<std::string>{a.realm_id, b.realm_id}));
  EXPECT_EQ((*mine)[0].app_count, 1);
  EXPECT_EQ((*mine)[1].app_count, 0);
  // The realm keeps the name of the app that made it, even after that app is gone.
  EXPECT_EQ((*mine)[1].name, "b");
  EXPECT_EQ((*mine)[1].owner_identity_id, owner_);

  Result<std::vector<Realm>> none = realms_->ListByOwner(ctx_, NewUUID());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Read by id, the Console Realm shows no owner (the services rely on that).
  Result<Realm> console = realms_->Get(ctx_, console_realm_);
  ASSERT_TRUE(console.ok()) << console.status().text();
  // The Console Realm reads back with an empty owner rather than failing.
  EXPECT_EQ(console->owner_identity_id, "");
  EXPECT_EQ(console->name, "Console");
  EXPECT_TRUE(Is(realms_->Get(ctx_, NewUUID()), ErrNotFound));

  // Only the realms without owner are console realms.
  Result<std::vector<Realm>> consoles = realms_->ListConsoleRealms(ctx_);
  ASSERT_TRUE(consoles.ok()) << consoles.status().text();
  // The fixture seeds exactly one ownerless realm, so it is the only one listed.
  ASSERT_EQ(IDs(*consoles), std::vector<std::string>{console_realm_});
  EXPECT_EQ((*consoles)[0].owner_identity_id, "");
}

TEST_F(RegistryStoreTest, RegistrationToggle) {
  App app = Create(owner_, "app");
  // The sequence ends on false, which the empty-patch check below relies on.
  for (bool enabled : {false, true, false}) {
    SCOPED_TRACE(enabled);
    Result<Realm> realm = realms_->Update(ctx_, app.realm_id, {.registration_enabled = enabled});
    ASSERT_TRUE(realm.ok()) << realm.status().text();
    EXPECT_EQ(realm->registration_enabled, enabled);
    // Changing the toggle leaves the realm's name and computed app count as they were.
    EXPECT_EQ(realm->app_count, 1);
    EXPECT_EQ(realm->name, "app");
    // The app store's own read of the toggle must agree with the realm store.
    Result<bool> read = apps_->RegistrationEnabled(ctx_, app.realm_id);
    ASSERT_TRUE(read.ok()) << read.status().text();
    EXPECT_EQ(*read, enabled);
  }
  // An empty patch keeps the toggle.
  Result<Realm> kept = realms_->Update(ctx_, app.realm_id, {});
  ASSERT_TRUE(kept.ok()) << kept.status().text();
  EXPECT_FALSE(kept->registration_enabled);
  EXPECT_TRUE(Is(realms_->Update(ctx_, NewUUID(), {.registration_enabled = true}), ErrNotFound));
  EXPECT_TRUE(Is(apps_->RegistrationEnabled(ctx_, NewUUID()), ErrNotFound));
}

TEST_F(RegistryStoreTest, RealmDeleteIsRefusedWhileAnAppRemains) {
  App app = Create(owner_, "app");
  // An end user of the app's realm, to show that realm deletion takes its identities with it.
  const std::string user = NewIdentity(app.realm_id, "user@example.com");
  // Stops here if the seeding helper already failed, before the deletes are judged.
  ASSERT_FALSE(HasFailure());

  // The refused delete leaves the realm and its identity untouched.
  EXPECT_TRUE(Is(realms_->Delete(ctx_, app.realm_id), ErrRealmNotEmpty));
  EXPECT_TRUE(realms_->Get(ctx_, app.realm_id).ok());
  EXPECT_EQ(Count("SELECT count(*) FROM identity WHERE id = $1", user), 1);

  // The app must go first; only then may the realm be deleted.
  ASSERT_TRUE(apps_->Delete(ctx_, app.id).ok());
  ASSERT_TRUE(realms_->Delete(ctx_, app.realm_id).ok());
  EXPECT_TRUE(Is(realms_->Get(ctx_, app.realm_id), ErrNotFound));
  // The realm's identities go with it.
  EXPECT_EQ(Count("SELECT count(*) FROM identity WHERE id = $1", user), 0);
  // Deleting a realm that is already gone succeeds.
  EXPECT_TRUE(realms_->Delete(ctx_, app.realm_id).ok());
}

// One owner's app names are distinct in any letter case; other owners and realms are free to
// repeat them. A refused write leaves nothing behind.
TEST_F(RegistryStoreTest, AppNamesAreDistinctPerOwner) {
  // Shop and Cafe belong to one owner; SHOP belongs to another, which the name check ignores.
  const App shop = Create(owner_, "Shop");
  const App cafe = Create(owner_, "Cafe");
  Create(other_owner_, "SHOP");

  App again;
  again.id = NewUUID();
  again.owner_identity_id = owner_;
  again.name = "shop";
  again.created_at = kT0;
  // "shop" equals "Shop" apart from letter case, so the create is refused.
  EXPECT_TRUE(Is(apps_->Create(ctx_, again, HexEncode(RandomBytes(32)), "Admin"), ErrNameTaken));
  // Still the two realms of Shop and Cafe: the refused create left no realm behind.
  EXPECT_EQ(Count("SELECT count(*) FROM realm WHERE owner_identity_id = $1", owner_), 2);
  EXPECT_TRUE(Is(apps_->GetByID(ctx_, again.id), ErrNotFound));

  const std::string missing = NewUUID();
  // The steps run in order: Cafe is refused "sHoP", Shop becomes "SHOP", Cafe becomes "Shop & Co",
  // which frees "Cafe" for Shop, and a missing id fails.
  const struct {
    const char* name;
    std::string app;
    AppPatch patch;
    const Error* error;  // nullptr: renamed
  } steps[] = {
      {"to another app's name",
       cafe.id,
       {.webhook_url = "https://h.example", .name = "sHoP"},
       &ErrNameTaken},
      {"to its own name in other letters", shop.id, {.name = "SHOP"}, nullptr},
      {"to a free name with other members",
       cafe.id,
       {.redirect_uris = std::vector<std::string>{"https://c.example/cb"}, .name = "Shop & Co"},
       nullptr},
      {"to the name just given up", shop.id, {.name = "Cafe"}, nullptr},
      {"a missing app", missing, {.name = "Anything"}, &ErrNotFound},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Read first, so a refused update can be shown to have changed nothing, the webhook included.
    Result<App> before = apps_->GetByID(ctx_, s.app);
    Result<App> updated = apps_->Update(ctx_, s.app, s.patch);
    if (s.error != nullptr) {
      EXPECT_TRUE(Is(updated, *s.error)) << updated.status().text();
      Result<App> after = apps_->GetByID(ctx_, s.app);
      // For the missing app both reads fail; for a refused rename both succeed and must match.
      EXPECT_EQ(after.ok(), before.ok());
      if (after.ok()) {
        ExpectSameApp(*after, *before);
      }
      continue;
    }
    ASSERT_TRUE(updated.ok()) << updated.status().text();
    // Every successful step carries a name, so dereferencing it is safe here.
    EXPECT_EQ(updated->name, *s.patch.name);
    if (s.patch.redirect_uris) {
      EXPECT_EQ(updated->redirect_uris, *s.patch.redirect_uris);
    }
    Result<App> reread = apps_->GetByID(ctx_, s.app);
    ASSERT_TRUE(reread.ok());
    ExpectSameApp(*reread, *updated);
  }

  // A realm is renamed on its own; its app keeps its name.
  Result<Realm> realm = realms_->Update(ctx_, shop.realm_id, {.name = "Cafe"});
  ASSERT_TRUE(realm.ok()) << realm.status().text();
  EXPECT_EQ(realm->name, "Cafe");
  EXPECT_TRUE(realm->registration_enabled);
  EXPECT_EQ(realms_->Get(ctx_, shop.realm_id)->name, "Cafe");
}

// Several servers creating or renaming one owner's apps at once: of the writes that want the same
// name, exactly one wins each time.
TEST_F(RegistryStoreTest, ConcurrentWritesOfOneNameLetOneWin) {
  // Four writers over 25 rounds. The names carry the round number, so no round collides with
  // another round's names.
  constexpr int kWriters = 4;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "Race " + std::to_string(round);
    std::vector<App> renamed;
    for (int i = 0; i < kWriters; ++i) {
      // Four distinct apps that the writers then race to rename to one shared name.
      renamed.push_back(Create(owner_, name + " app " + std::to_string(i)));
    }
    // Atomic, because every writer thread tallies into them.
    std::atomic<int> won{0}, refused{0};
    const auto tally = [&](const Status& s) {
      if (s.ok()) {
        ++won;
      } else if (Is(s, ErrNameTaken)) {
        ++refused;
      } else {
        ADD_FAILURE() << s.text();
      }
    };
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // i is captured by value so each thread renames its own app.
      writers.emplace_back([&, i] {
        App app;
        app.id = NewUUID();
        app.owner_identity_id = owner_;
        app.name = name;
        app.created_at = kT0;
        // Each writer tries to create an app named `name`, then to rename its own app to `name`
        // plus " renamed".
        tally(apps_->Create(ctx_, app, HexEncode(RandomBytes(32)), "Admin"));
        tally(apps_->Update(ctx_, renamed[i].id, {.name = name + " renamed"}).status());
      });
    }
    for (std::thread& t : writers) t.join();
    // One create and one rename win: 2 wins, and 2*4-2 = 6 refusals.
    EXPECT_EQ(won.load(), 2);
    EXPECT_EQ(refused.load(), 2 * kWriters - 2);
    // Exactly one row per contested name, so no losing write slipped in.
    EXPECT_EQ(Count("SELECT count(*) FROM app WHERE name = $1", name), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM app WHERE name = $1", name + " renamed"), 1);
  }
}

TEST_F(RegistryStoreTest, OtherDatabaseErrorsPassThrough) {
  // An id that is no UUID fails in the database, which is not the same as "not found".
  EXPECT_FALSE(apps_->GetByID(ctx_, "not-a-uuid").ok());
  EXPECT_FALSE(Is(apps_->GetByID(ctx_, "not-a-uuid"), ErrNotFound));
  EXPECT_FALSE(Is(realms_->Get(ctx_, "not-a-uuid"), ErrNotFound));
  EXPECT_FALSE(realms_->Get(ctx_, "not-a-uuid").ok());

  // A second pool on the same schema, closed at once so every call through it fails.
  Result<std::unique_ptr<db::Connection>> closed = db::NewPostgresPool(schema().ConnString());
  ASSERT_TRUE(closed.ok());
  (*closed)->Close();
  // Stores over the closed pool; the fixture's own pool stays open.
  postgresAppStore apps(**closed);
  postgresRealmStore realms(**closed);
  App app;
  app.id = NewUUID();
  app.owner_identity_id = owner_;
  // Each kind of call, reads and writes alike, must return the pool's error unchanged.
  const Status failures[] = {
      apps.Create(ctx_, app, "h", "Admin"),
      apps.ListByOwner(ctx_, owner_).status(),
      apps.Delete(ctx_, app.id),
      realms.ListByOwner(ctx_, owner_).status(),
      realms.Delete(ctx_, console_realm_),
  };
  for (const Status& s : failures) {
    SCOPED_TRACE(s.text());
    EXPECT_TRUE(Is(s, db::ErrPoolClosed));
  }
}

}  // namespace
}  // namespace velmo::registry
