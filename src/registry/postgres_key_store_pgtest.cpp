/*
 * Runs the PostgreSQL API-key store against a real database with emptied tables. Apps are built
 * through AppService, so each starts with its first key, labelled Admin. The tests check list
 * order and counts, deletion scoped to one app, and hash resolution, including public clients and
 * deleted apps. They also check the locked scope's commit and rollback, that parallel creations
 * never pass the key limit, and that database failures pass through rather than turning into
 * ErrNotFound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "apikey/apikey.hpp"
#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "registry/errors.hpp"
#include "registry/key_service.hpp"
#include "registry/postgres_key_store.hpp"
#include "registry/postgres_store.hpp"
#include "registry/service.hpp"

namespace velmo::registry {
namespace {

// Whole seconds: the database keeps microseconds.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));

class APIKeyStoreTest : public database::testing::SeedingPgTest {
 protected:
  void SetUp() override {
    // When this returns false, nothing is built and the fixture members stay null.
    if (!SetUpEmptyTables()) return;
    app_store_ = std::make_unique<postgresAppStore>(pool());
    app_service_ = std::make_unique<AppService>(*app_store_, SystemClock());
    keys_ = std::make_unique<postgresAPIKeyStore>(pool());
    owner_ = NewIdentity(NewOwnerlessRealm(), "owner@example.com");
  }

  // An app made the way the console makes it: with its first key "Admin", whose plaintext is
  // returned in `first_key`.
  App NewApp(std::string* first_key = nullptr) {
    // The random suffix keeps names distinct, since one owner cannot hold two apps with the same
    // name.
    Result<CreatedApp> created = app_service_->CreateApp(ctx_, owner_, "shop " + NewUUID());
    EXPECT_TRUE(created.ok()) << created.status().text();
    if (first_key != nullptr) *first_key = created->api_key;
    return created->app;
  }

  // Each key gets a fresh UUID; created_at defaults to kT0 so tests can compare it exactly.
  APIKey Key(std::string_view app_id, std::string_view label, TimePoint at = kT0) {
    return APIKey{NewUUID(), std::string(app_id), std::string(label), at};
  }

  Context ctx_;
  std::string owner_;
  std::unique_ptr<postgresAppStore> app_store_;
  std::unique_ptr<AppService> app_service_;
  std::unique_ptr<postgresAPIKeyStore> keys_;
};

std::vector<std::string> Labels(const std::vector<APIKey>& keys) {
  std::vector<std::string> out;
  for (const APIKey& k : keys) out.push_back(k.label);
  return out;
}

TEST_F(APIKeyStoreTest, KeysAreListedOldestFirstThenById) {
  App app = NewApp();
  App other = NewApp();
  // Three keys of one instant (ids chosen to sort against insertion order) and one older key.
  APIKey c = Key(app.id, "c");
  c.id = "cccccccc-0000-4000-8000-000000000000";
  APIKey a = Key(app.id, "a");
  a.id = "aaaaaaaa-0000-4000-8000-000000000000";
  APIKey b = Key(app.id, "b");
  b.id = "bbbbbbbb-0000-4000-8000-000000000000";
  APIKey old =
      Key(app.id, "old", TimePoint(std::chrono::sys_days(std::chrono::year(2000) / 1 / 1)));
  // Inserted as c, a, b: if insertion order leaked into the listing, a, b, c would not come out in
  // that order.
  for (const APIKey* k : {&c, &a, &b, &old}) {
    ASSERT_TRUE(keys_->Insert(ctx_, *k, apikey::Hash(k->label)).ok()) << k->label;
  }

  Result<std::vector<APIKey>> list = keys_->ListByApp(ctx_, app.id);
  ASSERT_TRUE(list.ok()) << list.status().text();
  // The first key was made with the app, at the database's now: newest.
  EXPECT_EQ(Labels(*list), (std::vector<std::string>{"old", "a", "b", "c", "Admin"}));
  // Index 1 is a: old sorts first by its year-2000 time, then the three kT0 keys sort by id.
  EXPECT_EQ((*list)[1].id, a.id);
  EXPECT_EQ((*list)[1].app_id, app.id);
  EXPECT_EQ((*list)[1].created_at, kT0);
  EXPECT_TRUE(IsUUID(list->back().id));
  // Four inserted keys plus the first key; the other app holds only its own first key.
  EXPECT_EQ(keys_->CountByApp(ctx_, app.id).value(), 5);
  EXPECT_EQ(keys_->CountByApp(ctx_, other.id).value(), 1);

  std::string hash;
  // Reads the raw column to confirm that Insert stored the hash it was given.
  ASSERT_TRUE(
      pool().QueryRow(ctx_, "SELECT hash FROM api_key WHERE id = $1", {a.id}).Scan(hash).ok());
  EXPECT_EQ(hash, apikey::Hash("a"));
}

TEST_F(APIKeyStoreTest, DeleteKeyOnlyTouchesTheNamedApp) {
  App app = NewApp();
  App other = NewApp();
  APIKey key = Key(app.id, "k");
  ASSERT_TRUE(keys_->Insert(ctx_, key, apikey::Hash("k")).ok());

  const struct {
    const char* name;
    std::string app;
    std::string key;
    bool deleted;
  } cases[] = {
      {"other app's id", other.id, key.id, false},
      {"unknown key", app.id, NewUUID(), false},
      {"the key", app.id, key.id, true},
      {"again", app.id, key.id, false},
  };
  // Order matters: the wrong-app case must leave the key in place so that "the key" can delete it,
  // and "again" then finds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> got = keys_->DeleteKey(ctx_, c.app, c.key);
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(*got, c.deleted);
  }
  // The Admin key remains after k is deleted.
  EXPECT_EQ(keys_->CountByApp(ctx_, app.id).value(), 1);
  EXPECT_EQ(keys_->CountByApp(ctx_, other.id).value(), 1);
}

TEST_F(APIKeyStoreTest, ResolvingAKey) {
  std::string first;
  App app = NewApp(&first);
  Result<KeyOwner> got = keys_->ResolveByHash(ctx_, apikey::Hash(first));
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(got->app_id, app.id);
  EXPECT_EQ(got->realm_id, app.realm_id);
  // A hash that no stored key has gives ErrNotFound.
  EXPECT_TRUE(Is(keys_->ResolveByHash(ctx_, apikey::Hash("vlm_sk_")), ErrNotFound));

  // The keys of a public client resolve to nothing, and again once it is confidential.
  for (const char* type : {"public", "confidential"}) {
    SCOPED_TRACE(type);
    // Resolution follows the app's current client type, so the same key disappears and then comes
    // back.
    ASSERT_TRUE(app_service_->UpdateApp(ctx_, owner_, app.id, {.client_type = type}).ok());
    EXPECT_EQ(keys_->ResolveByHash(ctx_, apikey::Hash(first)).ok(),
              std::string_view(type) != "public");
  }

  // Deleting the app takes its keys with it.
  ASSERT_TRUE(app_service_->DeleteApp(ctx_, owner_, app.id).ok());
  EXPECT_TRUE(Is(keys_->ResolveByHash(ctx_, apikey::Hash(first)), ErrNotFound));
}

TEST_F(APIKeyStoreTest, LockedScope) {
  App app = NewApp();
  // A missing app is reported before the function runs.
  bool ran = false;
  // A fresh UUID names no app, so the lock query finds no row.
  Status s = keys_->WithAppLocked(ctx_, NewUUID(), [&](APIKeyStore&) {
    ran = true;
    return OkStatus();
  });
  EXPECT_TRUE(Is(s, ErrNotFound));
  EXPECT_FALSE(ran);

  // An insert that fails (its id is taken) is the scope's error and leaves nothing behind.
  APIKey key = Key(app.id, "k");
  ASSERT_TRUE(keys_->Insert(ctx_, key, apikey::Hash("k")).ok());
  s = keys_->WithAppLocked(ctx_, app.id, [&](APIKeyStore& locked) {
    // Reusing key's id breaks a uniqueness constraint; 23505 is PostgreSQL's unique-violation
    // code, returned unchanged.
    return locked.Insert(ctx_, key, apikey::Hash("k2"));
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.code(), "23505") << s.text();
  // Two keys: the first key and k; the failed insert left nothing.
  EXPECT_EQ(keys_->CountByApp(ctx_, app.id).value(), 2);

  // An insert inside the scope is committed.
  APIKey inside = Key(app.id, "inside");
  s = keys_->WithAppLocked(ctx_, app.id, [&](APIKeyStore& locked) {
    return locked.Insert(ctx_, inside, apikey::Hash("inside"));
  });
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_TRUE(keys_->ResolveByHash(ctx_, apikey::Hash("inside")).ok());
}

TEST_F(APIKeyStoreTest, ConcurrentCreationsNeverPassTheLimit) {
  App app = NewApp();
  APIKeyService service(*app_service_, *keys_, SystemClock());
  std::atomic<int> made = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  // Four threads of four attempts make 16 creations racing on one app.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        Result<CreatedKey> got = service.CreateKey(Context(), owner_, app.id, "k");
        if (got.ok()) {
          ++made;
        } else if (Is(got, ErrKeyLimitReached)) {
          ++refused;
        } else {
          ADD_FAILURE() << got.status().text();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The app already holds its first key, so only kMaxKeysPerApp - 1 more fit and every other
  // attempt is refused.
  EXPECT_EQ(made, kMaxKeysPerApp - 1);
  EXPECT_EQ(refused, 16 - (kMaxKeysPerApp - 1));
  // The final count sits exactly on the limit.
  EXPECT_EQ(keys_->CountByApp(ctx_, app.id).value(), kMaxKeysPerApp);
}

TEST_F(APIKeyStoreTest, OtherDatabaseErrorsPassThrough) {
  // A value that is not a UUID makes the query fail in the database instead of matching nothing.
  EXPECT_FALSE(keys_->ListByApp(ctx_, "not-a-uuid").ok());
  EXPECT_FALSE(keys_->DeleteKey(ctx_, "not-a-uuid", NewUUID()).ok());
  Status locked = keys_->WithAppLocked(ctx_, "not-a-uuid", [](APIKeyStore&) { return OkStatus(); });
  EXPECT_FALSE(locked.ok());
  // The lock query fails the same way, and that failure is not reported as a missing app.
  EXPECT_FALSE(Is(locked, ErrNotFound));

  // A separate pool, closed before use, so every call below fails at the connection.
  Result<std::unique_ptr<db::Connection>> closed = db::NewPostgresPool(schema().ConnString());
  ASSERT_TRUE(closed.ok());
  (*closed)->Close();
  postgresAPIKeyStore keys(**closed);
  const Status failures[] = {
      keys.Insert(ctx_, Key(NewUUID(), "k"), "h"),
      keys.CountByApp(ctx_, NewUUID()).status(),
      keys.ListByApp(ctx_, NewUUID()).status(),
      keys.DeleteKey(ctx_, NewUUID(), NewUUID()).status(),
      keys.ResolveByHash(ctx_, "h").status(),
  };
  for (const Status& s : failures) {
    EXPECT_FALSE(s.ok());
    // ResolveByHash included: a connection failure must never look like an absent key.
    EXPECT_FALSE(Is(s, ErrNotFound)) << s.text();
  }
}

}  // namespace
}  // namespace velmo::registry
