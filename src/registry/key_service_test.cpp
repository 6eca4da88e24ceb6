/*
 * Tests APIKeyService against in-memory fakes. fakeApps knows one app owned by kOwner and counts
 * its lookups, while fakeKeyStore keeps keys in a map keyed by hash and counts how often the
 * per-app lock was taken. The fixture wires both fakes with a FakeClock into service_, and each
 * test calls the service and then inspects the fakes' state directly. The cases cover label
 * trimming and its place before the ownership check, the per-app key limit, not-found for foreign
 * apps, revocation ending authentication, and store errors passing through.
 */
#include "registry/key_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "apikey/apikey.hpp"
#include "base/encoding.hpp"

namespace velmo::registry {
namespace {

// A whole second, so flooring the creation time to microseconds leaves it equal to kT0.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));
const std::string kOwner = "11111111-1111-4111-8111-111111111111";
const std::string kStranger = "22222222-2222-4222-8222-222222222222";
const std::string kAppID = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const std::string kRealmID = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";

inline constexpr Error ErrBroken{"store broken"};

// One app, owned by kOwner.
class fakeApps final : public AppOwnerCheck {
 public:
  Result<App> GetApp(const Context&, std::string_view owner, std::string_view id) override {
    ++calls;
    if (owner != kOwner || id != kAppID) return ErrNotFound;
    App app;
    app.id = kAppID;
    app.realm_id = kRealmID;
    app.owner_identity_id = kOwner;
    return app;
  }
  // Lets a test prove the ownership check was never reached.
  int calls = 0;
};

// Keys in memory, by hash. `fail` makes every operation fail.
class fakeKeyStore final : public APIKeyStore {
 public:
  Status Insert(const Context&, const APIKey& key, std::string_view hash) override {
    if (!fail.ok()) return fail;
    keys[std::string(hash)] = key;
    return OkStatus();
  }
  Result<int64_t> CountByApp(const Context& ctx, std::string_view app_id) override {
    // Counting through ListByApp makes `fail` stop CountByApp as well.
    VELMO_ASSIGN_OR_RETURN(std::vector<APIKey> list, ListByApp(ctx, app_id));
    return static_cast<int64_t>(list.size());
  }
  // Results follow the map's hash order, not creation order.
  Result<std::vector<APIKey>> ListByApp(const Context&, std::string_view app_id) override {
    if (!fail.ok()) return fail;
    std::vector<APIKey> out;
    for (const auto& [hash, key] : keys) {
      if (key.app_id == app_id) out.push_back(key);
    }
    return out;
  }
  Result<bool> DeleteKey(const Context&, std::string_view app_id,
                         std::string_view key_id) override {
    if (!fail.ok()) return fail;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it->second.app_id == app_id && it->second.id == key_id) {
        keys.erase(it);
        return true;
      }
    }
    // No matching key gives false, not an error; the service ignores the flag either way.
    return false;
  }
  Result<KeyOwner> ResolveByHash(const Context&, std::string_view hash) override {
    if (!fail.ok()) return fail;
    auto it = keys.find(std::string(hash));
    // The service turns this ErrNotFound into ErrInvalidAPIKey.
    if (it == keys.end()) return ErrNotFound;
    return KeyOwner{it->second.app_id, kRealmID};
  }
  Status WithAppLocked(const Context&, std::string_view,
                       const std::function<Status(APIKeyStore&)>& fn) override {
    ++locks;
    // Runs `fn` on the store itself, so each key creation shows up as one lock.
    return fn(*this);
  }

  std::map<std::string, APIKey> keys;
  Status fail;
  int locks = 0;
};

class APIKeyServiceTest : public ::testing::Test {
 protected:
  fakeApps apps_;
  fakeKeyStore store_;
  FakeClock clock_{kT0};
  // Declared after the three fakes it holds references to, so they are built first and outlive it.
  APIKeyService service_{apps_, store_, clock_};
  Context ctx_;
};

TEST_F(APIKeyServiceTest, CreateKeyStoresTheHashAndHandsOutThePlaintextOnce) {
  Result<CreatedKey> a = service_.CreateKey(ctx_, kOwner, kAppID, "  ci\t");
  Result<CreatedKey> b = service_.CreateKey(ctx_, kOwner, kAppID, "ci");
  ASSERT_TRUE(a.ok()) << a.status().text();
  ASSERT_TRUE(b.ok()) << b.status().text();
  EXPECT_NE(a->api_key, b->api_key);
  EXPECT_TRUE(a->api_key.starts_with(apikey::kPrefix));
  EXPECT_TRUE(IsUUID(a->key.id));
  EXPECT_EQ(a->key.app_id, kAppID);
  EXPECT_EQ(a->key.label, "ci");
  EXPECT_EQ(a->key.created_at, kT0);
  ASSERT_EQ(store_.keys.count(apikey::Hash(a->api_key)), 1u);
  EXPECT_EQ(store_.keys[apikey::Hash(a->api_key)].id, a->key.id);
  // One lock per creation.
  EXPECT_EQ(store_.locks, 2);
}

TEST_F(APIKeyServiceTest, LabelsAreTrimmedOfUnicodeSpace) {
  const struct {
    std::string label;
    std::string want;  // empty: refused
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\u00a0\u3000\u2009\n", ""},
      {" deploy bot ", "deploy bot"},
      {"\u2003x\u00a0", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\xc2", "x\xc2"},      // a cut-off sequence is kept as it is
  };
  // All cases share one service; the four accepted labels stay under kMaxKeysPerApp.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TrimUnicodeSpace(c.label), c.want);
    Result<CreatedKey> got = service_.CreateKey(ctx_, kOwner, kAppID, c.label);
    if (c.want.empty()) {
      EXPECT_TRUE(Is(got, ErrLabelRequired));
    } else {
      ASSERT_TRUE(got.ok()) << got.status().text();
      EXPECT_EQ(got->key.label, c.want);
    }
  }
}

TEST_F(APIKeyServiceTest, BlankLabelIsRefusedBeforeTheOwnerCheck) {
  // A stranger's blank label gets ErrLabelRequired rather than ErrNotFound, and the app lookup
  // never runs.
  EXPECT_TRUE(Is(service_.CreateKey(ctx_, kStranger, kAppID, " "), ErrLabelRequired));
  EXPECT_EQ(apps_.calls, 0);
}

TEST_F(APIKeyServiceTest, ForeignOrMissingAppsAreNotFoundEverywhere) {
  const struct {
    std::string owner;
    std::string app;
  } cases[] = {{kStranger, kAppID}, {kOwner, "cccccccc-cccc-4ccc-8ccc-cccccccccccc"}};
  // One real key gives the revoke cases an existing id to aim at.
  ASSERT_TRUE(service_.CreateKey(ctx_, kOwner, kAppID, "Admin").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner + " " + c.app);
    EXPECT_TRUE(Is(service_.CreateKey(ctx_, c.owner, c.app, "x"), ErrNotFound));
    EXPECT_TRUE(Is(service_.ListKeys(ctx_, c.owner, c.app), ErrNotFound));
    const std::string id = store_.keys.begin()->second.id;
    EXPECT_TRUE(Is(service_.RevokeKey(ctx_, c.owner, c.app, id), ErrNotFound));
  }
  // The failed creations and revocations left the one key in place.
  EXPECT_EQ(store_.keys.size(), 1u);
}

TEST_F(APIKeyServiceTest, TheEleventhKeyIsRefusedUntilOneIsRevoked) {
  for (int i = 0; i < kMaxKeysPerApp; ++i) {
    ASSERT_TRUE(service_.CreateKey(ctx_, kOwner, kAppID, "k").ok()) << i;
  }
  EXPECT_TRUE(Is(service_.CreateKey(ctx_, kOwner, kAppID, "k"), ErrKeyLimitReached));
  // The refused eleventh creation stored nothing.
  EXPECT_EQ(store_.keys.size(), 10u);

  ASSERT_TRUE(service_.RevokeKey(ctx_, kOwner, kAppID, store_.keys.begin()->second.id).ok());
  EXPECT_TRUE(service_.CreateKey(ctx_, kOwner, kAppID, "k").ok());
}

TEST_F(APIKeyServiceTest, RevokeAndAuthenticate) {
  Result<CreatedKey> key = service_.CreateKey(ctx_, kOwner, kAppID, "k");
  ASSERT_TRUE(key.ok());
  Result<KeyOwner> owner = service_.AuthenticateByAPIKey(ctx_, key->api_key);
  ASSERT_TRUE(owner.ok()) << owner.status().text();
  EXPECT_EQ(owner->app_id, kAppID);
  EXPECT_EQ(owner->realm_id, kRealmID);

  std::string altered = key->api_key;
  // Flipping one character between a and b always yields a different key of the same length.
  altered[10] = altered[10] == 'a' ? 'b' : 'a';
  for (const std::string& bad : {altered, std::string(), std::string("not a key")}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(Is(service_.AuthenticateByAPIKey(ctx_, bad), ErrInvalidAPIKey));
  }

  // An unknown key id of an owned app is not an error; the real one stops working at once.
  EXPECT_TRUE(service_.RevokeKey(ctx_, kOwner, kAppID, NewUUID()).ok());
  ASSERT_TRUE(service_.RevokeKey(ctx_, kOwner, kAppID, key->key.id).ok());
  EXPECT_TRUE(Is(service_.AuthenticateByAPIKey(ctx_, key->api_key), ErrInvalidAPIKey));
  Result<std::vector<APIKey>> left = service_.ListKeys(ctx_, kOwner, kAppID);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
}

TEST_F(APIKeyServiceTest, StoreErrorsPassThrough) {
  store_.fail = ErrBroken;
  // CreateKey fails inside the locked section, at CountByApp.
  EXPECT_TRUE(Is(service_.CreateKey(ctx_, kOwner, kAppID, "k"), ErrBroken));
  EXPECT_TRUE(Is(service_.ListKeys(ctx_, kOwner, kAppID), ErrBroken));
  // A fresh UUID gets past the IsUUID shortcut, so the call reaches DeleteKey and its error.
  EXPECT_TRUE(Is(service_.RevokeKey(ctx_, kOwner, kAppID, NewUUID()), ErrBroken));
  Result<KeyOwner> got = service_.AuthenticateByAPIKey(ctx_, "vlm_sk_x");
  EXPECT_TRUE(Is(got, ErrBroken));
  // ErrBroken is not ErrNotFound, so it comes back unchanged instead of as ErrInvalidAPIKey.
  EXPECT_FALSE(Is(got, ErrInvalidAPIKey));
}

}  // namespace
}  // namespace velmo::registry
