// Session listing and revocation against a real PostgreSQL: which families the list shows and in
// what order, what each delete removes, and a revocation racing a rotation of the same family.
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "session/postgres_refresh_store.hpp"
#include "session/postgres_session_store.hpp"
#include "session/sessions.hpp"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;

// Fixture over empty tables: one realm, two identities and two apps owned by `user_`. Every family
// id is a fresh UUID made when the fixture object is built, so each test works on its own
// families.
class SessionStoreTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // When SetUpEmptyTables reports false, nothing else is built and the test body runs without a
    // store.
    if (!SetUpEmptyTables()) return;
    store_ = std::make_unique<postgresSessionStore>(pool());
    // The tests go through SessionService rather than the store, so the current-family flag and
    // the found answers are checked together with the SQL.
    service_ = std::make_unique<SessionService>(*store_);
    realm_ = NewOwnerlessRealm("r");
    user_ = NewIdentity(realm_, "user@example.com");
    stranger_ = NewIdentity(realm_, "stranger@example.com");
    app_x_ = NewApp(realm_, user_);
    app_y_ = NewApp(realm_, user_);
    // The seeding helpers record failures instead of returning them; this stops the test before it
    // runs on a partial seed.
    ASSERT_FALSE(HasFailure());
  }

  // One refresh_tokens row to insert. `family_expired` puts the family's end a minute in the past;
  // otherwise it ends thirty days from now.
  struct Token {
    std::string family;
    std::string identity;
    std::optional<std::string> app;
    std::chrono::hours age;  // created this long ago
    std::optional<std::string> user_agent = std::nullopt;
    std::optional<std::string> ip = std::nullopt;
    bool family_expired = false;
  };

  // Stores a token row as sign-in and rotation leave it.
  void insert(const Token& t) {
    const TimePoint now = SystemClock().Now();
    // The same value fills both expires_at and family_expires_at ($7 is used twice), so an expired
    // family's token has ended as well.
    const TimePoint family_end = t.family_expired ? now - 1min : now + std::chrono::days(30);
    // For example, age 5h gives a created_at five hours ago. That spacing decides which row of a
    // family is its oldest and how families sort.
    const TimePoint created = now - t.age;
    // The hash is the base64url of 32 random bytes, so every row gets a distinct token_hash. No
    // plaintext is kept because these tests never rotate.
    Result<db::Result> r = pool().Exec(
        Context(),
        "INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash, user_agent, ip,"
        " expires_at, family_expires_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $7, $8)",
        {t.family, t.identity, t.app, Base64URLEncode(RandomBytes(32)), t.user_agent, t.ip,
         family_end, created});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }

  // Counts the rows that match `where`. If the query fails, it records a non-fatal failure and
  // returns -1, so the caller's count check fails too.
  int64_t rows(std::string_view where, std::initializer_list<db::Param> params) {
    int64_t n = -1;
    // `where` is pasted into the SQL text, so only fixed conditions from this file go here; values
    // go through `params`.
    const std::string sql = "SELECT count(*) FROM refresh_tokens WHERE " + std::string(where);
    Status st = pool().QueryRow(Context(), sql, params).Scan(n);
    EXPECT_TRUE(st.ok()) << st.message();
    return n;
  }
  int64_t familyRows(const std::string& family) { return rows("family_id = $1", {family}); }
  int64_t identityRows(const std::string& identity) { return rows("identity_id = $1", {identity}); }

  // Two console sign-ins (the older one rotated once), one app session, a family past its end,
  // and a session of another identity.
  void seedTypical() {
    // console_old_ gets a sign-in five hours ago and a successor one hour ago with the same agent
    // and address. The list must show the 5h row, not the newer one.
    insert({console_old_, user_, std::nullopt, 5h, "first-agent", "198.51.100.1"});
    insert({console_old_, user_, std::nullopt, 1h, "first-agent", "198.51.100.1"});
    // console_new_ has no agent or address, so its list entry carries nullopt for both.
    insert({console_new_, user_, std::nullopt, 3h});
    insert({app_family_, user_, app_x_, 2h, "app-agent", "203.0.113.9"});
    // The expired family is the newest row but has ended, so the list skips it. The deletes do not
    // look at family_expires_at and still remove it.
    insert({expired_, user_, std::nullopt, 0h, "expired", std::nullopt, true});
    // The other identity's family is bound to app_x_. It checks that every query filters by
    // identity and not by app alone.
    insert({strangers_, stranger_, app_x_, 0h});
  }

  std::unique_ptr<postgresSessionStore> store_;
  std::unique_ptr<SessionService> service_;
  std::string realm_, user_, stranger_, app_x_, app_y_;
  // These are built once per fixture object, so no two tests share a family id.
  const std::string console_old_ = NewUUID(), console_new_ = NewUUID(), app_family_ = NewUUID(),
                    expired_ = NewUUID(), strangers_ = NewUUID();
};

TEST_F(SessionStoreTest, ListShowsLiveFamiliesNewestFirst) {
  seedTypical();
  struct Case {
    std::string name;
    std::optional<std::string> app;
    std::vector<std::string> families;
  };
  // Expected order from the oldest row of each family: app_family_ (2h), console_new_ (3h),
  // console_old_ (5h). If each family were shown by its newest row, console_old_ (1h) would come
  // first instead.
  const Case cases[] = {
      {"no filter", std::nullopt, {app_family_, console_new_, console_old_}},
      {"the app's", app_x_, {app_family_}},
      {"an app without sessions", app_y_, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // console_new_ is passed as the caller's current family; only its entry may be flagged
    // current.
    Result<std::vector<SessionView>> list = service_->List(Context(), user_, console_new_, c.app);
    ASSERT_TRUE(list.ok()) << list.status().message();
    std::vector<std::string> families;
    int current = 0;
    for (const SessionView& v : *list) {
      families.push_back(v.family_id);
      // Adding the bool counts the flagged entries.
      current += v.current;
      EXPECT_EQ(v.current, v.family_id == console_new_);
    }
    EXPECT_EQ(families, c.families);
    // With an app filter the console family is not listed, so no entry is current; without a
    // filter exactly one is.
    EXPECT_EQ(current, c.app ? 0 : 1);
  }

  // Each family shows its oldest token: what was recorded at sign-in, and when.
  Result<std::vector<SessionView>> all = service_->List(Context(), user_, console_new_, {});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  // Index 2 is console_old_, shown by its five-hour-old sign-in row.
  const SessionView& old = (*all)[2];
  EXPECT_EQ(old.user_agent, "first-agent");
  EXPECT_EQ(old.ip, "198.51.100.1");
  const auto age = SystemClock().Now() - old.created_at;
  // The bounds of 4h and 6h around the 5h age leave room for the time between the insert and this
  // check.
  EXPECT_GT(age, 4h);
  EXPECT_LT(age, 6h);
  // Index 1 is console_new_, inserted without agent or address.
  EXPECT_EQ((*all)[1].user_agent, std::nullopt);
  EXPECT_EQ((*all)[1].ip, std::nullopt);
}

TEST_F(SessionStoreTest, ListWithAnAppIDThatIsNoUUIDFails) {
  seedTypical();
  // The app id is cast to uuid inside the query, so a malformed id fails in PostgreSQL with
  // SQLSTATE 22P02 instead of giving an empty list.
  Result<std::vector<SessionView>> list =
      service_->List(Context(), user_, console_new_, std::string("not-a-uuid"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.status().code(), "22P02");  // invalid text representation
}

TEST_F(SessionStoreTest, RevokeEndsOneFamilyOfTheIdentityOnly) {
  seedTypical();
  struct Case {
    std::string name;
    std::string family;
    bool found;
  };
  // The cases run in order against one seed. "already gone" repeats console_old_ after the case
  // before it deleted the family, so that second call finds nothing.
  const Case cases[] = {
      {"another identity's family", strangers_, false},
      {"own rotated family", console_old_, true},
      {"already gone", console_old_, false},
      {"own app family", app_family_, true},
      {"never existed", NewUUID(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> found = service_->Revoke(Context(), user_, c.family, std::nullopt);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_EQ(*found, c.found);
  }
  // The stranger's row survives even when its family id is named, because every delete also
  // matches identity_id.
  EXPECT_EQ(familyRows(strangers_), 1);
  EXPECT_EQ(familyRows(console_old_), 0);
  EXPECT_EQ(familyRows(app_family_), 0);
  EXPECT_EQ(familyRows(console_new_), 1);
}

TEST_F(SessionStoreTest, RevokeOthersKeepsTheCurrentFamily) {
  seedTypical();
  // With no app filter, every family of user_ except console_new_ goes, including the app family.
  ASSERT_TRUE(service_->RevokeOthers(Context(), user_, console_new_, std::nullopt).ok());
  EXPECT_EQ(familyRows(console_new_), 1);
  EXPECT_EQ(identityRows(user_), 1);  // the app session and the expired family went too
  EXPECT_EQ(familyRows(strangers_), 1);
}

// An app acting for its user reaches only the families bound to that app: the console's and
// other apps' sessions of the same identity are out of its reach.
TEST_F(SessionStoreTest, AnAppRevokesOnlyItsOwnFamilies) {
  seedTypical();
  // One more family for each app of the same identity, so the app filter on deletes has something
  // to exclude.
  const std::string app_y_family = NewUUID(), app_x_other = NewUUID();
  insert({app_y_family, user_, app_y_, 1h});
  insert({app_x_other, user_, app_x_, 1h});
  struct Case {
    std::string name;
    std::string family;
    bool found;
  };
  // With app_x_ as the filter, the console family (NULL app_id) and app Y's family do not match,
  // so Revoke reports them as not found.
  const Case cases[] = {
      {"a console family", console_old_, false},
      {"another app's family", app_y_family, false},
      {"its own family", app_family_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> found = service_->Revoke(Context(), user_, c.family, app_x_);
    ASSERT_TRUE(found.ok()) << found.status().message();
    EXPECT_EQ(*found, c.found);
  }
  // Both rows of console_old_ are still there, so the refused revocation touched neither.
  EXPECT_EQ(familyRows(console_old_), 2);
  EXPECT_EQ(familyRows(app_y_family), 1);

  // "Everywhere else" from app X's current session ends app X's other sessions only.
  const std::string app_x_current = NewUUID();
  // app_x_current becomes the kept family. app_family_ was already revoked above, so app_x_other
  // is the only other app X family left.
  insert({app_x_current, user_, app_x_, 0h});
  ASSERT_TRUE(service_->RevokeOthers(Context(), user_, app_x_current, app_x_).ok());
  EXPECT_EQ(familyRows(app_x_other), 0);
  EXPECT_EQ(familyRows(app_x_current), 1);
  EXPECT_EQ(familyRows(app_y_family), 1);
  EXPECT_EQ(familyRows(console_old_), 2);
  // The console families stay because the app filter excludes rows with a NULL app_id.
  EXPECT_EQ(familyRows(console_new_), 1);
}

TEST_F(SessionStoreTest, RevokeAllForIdentity) {
  seedTypical();
  ASSERT_TRUE(service_->RevokeAllForIdentity(Context(), user_).ok());
  EXPECT_EQ(identityRows(user_), 0);
  // The stranger's row survives because the delete is limited to user_'s identity_id.
  EXPECT_EQ(familyRows(strangers_), 1);
}

// A revocation that arrives while a rotation of the family holds its lock must also remove
// the successor the rotation commits; otherwise the "ended" session lives on through it.
TEST_F(SessionStoreTest, RevocationWaitingOnARotationRemovesTheSuccessor) {
  // The revoker gets its own pool with its own application_name, so pg_stat_activity can show when
  // its backend waits on a lock. The schema name in it keeps parallel test runs apart.
  const std::string app_name = "rv_" + schema().schema();
  Result<std::unique_ptr<db::Connection>> revoker_pool =
      db::NewPostgresPool(schema().ConnString("application_name=" + app_name));
  ASSERT_TRUE(revoker_pool.ok()) << revoker_pool.status().message();
  postgresSessionStore revoker_store(**revoker_pool);
  SessionService revoker(revoker_store);
  // The rotation runs on the fixture pool, so both transactions hold connections at the same time.
  postgresRefreshTokenStore refresh_store(pool());

  struct Case {
    std::string name;
    std::function<Status(const std::string& family)> revoke;
  };
  const Case cases[] = {
      {"one family",
       [&](const std::string& family) {
         Result<bool> found = revoker.Revoke(Context(), user_, family, std::nullopt);
         if (!found) return found.status();
         // Revoke says whether anything was deleted. Here false means the revocation missed the
         // family, so it is turned into an error.
         return *found ? OkStatus() : Status::Message("family not found");
       }},
      {"all others",
       [&](const std::string&) {
         // console_new_ has no rows in this test, so the new family is one of the "others" and
         // must go.
         return revoker.RevokeOthers(Context(), user_, console_new_, std::nullopt);
       }},
      {"all", [&](const std::string&) { return revoker.RevokeAllForIdentity(Context(), user_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh family for each case, since the case before deleted its own.
    const std::string family = NewUUID();
    const std::string plaintext = Base64URLEncode(RandomBytes(32));
    const TimePoint now = SystemClock().Now();
    // A minimal sign-in row: no app, no agent or address, and token and family both ending in 24h.
    ASSERT_TRUE(pool()
                    .Exec(Context(),
                          "INSERT INTO refresh_tokens (family_id, identity_id, token_hash,"
                          " expires_at, family_expires_at) VALUES ($1, $2, $3, $4, $4)",
                          {family, user_, hashRefreshToken(plaintext), now + 24h})
                    .ok());

    Status revoked;
    std::thread revocation;
    // Transact holds the family's lock while the callback runs. Starting the revocation from
    // inside the callback makes it queue behind that lock.
    Status rotated = refresh_store.Transact(
        Context(), hashRefreshToken(plaintext),
        [&](RefreshTx& tx, const std::optional<RefreshToken>& row) -> Status {
          if (!row) return Status::Message("token row missing");
          // A rotation by hand: mark the presented row used and insert a successor with a new hash
          // in the same family.
          VELMO_RETURN_IF_ERROR(tx.MarkUsed(Context(), row->id, now));
          RefreshToken next = *row;
          next.token_hash = hashRefreshToken(Base64URLEncode(RandomBytes(32)));
          VELMO_RETURN_IF_ERROR(tx.Insert(Context(), next));
          // The thread captures by reference; `revoked` is written only by that thread and read
          // only after the join below.
          revocation = std::thread([&] { revoked = c.revoke(family); });
          // Commit only once the revocation is queued behind this transaction's row lock.
          for (int i = 0; i < 1000; ++i) {
            int64_t waiting = 0;
            VELMO_RETURN_IF_ERROR(
                pool()
                    .QueryRow(Context(),
                              "SELECT count(*) FROM pg_stat_activity"
                              " WHERE application_name = $1 AND wait_event_type = 'Lock'",
                              {app_name})
                    .Scan(waiting));
            // Returning OK commits the successor and releases the lock. The revocation's delete
            // then starts as a new statement, so it must see and remove that successor.
            if (waiting > 0) return OkStatus();
            std::this_thread::sleep_for(10ms);
          }
          return Status::Message("the revocation never waited for the row lock");
        });
    // The thread exists only if the callback got far enough to start it. Joining before the
    // asserts keeps it from outliving the locals it captured.
    if (revocation.joinable()) revocation.join();
    ASSERT_TRUE(rotated.ok()) << rotated.message();
    ASSERT_TRUE(revoked.ok()) << revoked.message();
    // Both the spent row and the committed successor must be gone.
    EXPECT_EQ(familyRows(family), 0);
  }
}

}  // namespace
}  // namespace velmo::session
