#include "registry/service.hpp"

#include <gtest/gtest.h>

#include <map>

#include "apikey/apikey.hpp"
#include "base/encoding.hpp"

namespace velmo::registry {
namespace {

const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 5 / 1));
const std::string kOwner = "11111111-1111-4111-8111-111111111111";
const std::string kStranger = "22222222-2222-4222-8222-222222222222";

inline constexpr Error ErrBroken{"store broken"};

// In-memory stores that count the writes, so tests can tell that a refused call wrote nothing.
class fakeAppStore final : public AppStore {
 public:
  Status Create(const Context&, App& app, std::string_view hash, std::string_view label) override {
    if (!create_error.ok()) return create_error;
    created_hash = hash;
    created_label = label;
    app.realm_id = NewUUID();
    apps[app.id] = app;
    return OkStatus();
  }
  Result<App> GetByID(const Context&, std::string_view id) override {
    auto it = apps.find(std::string(id));
    if (it == apps.end()) return ErrNotFound;
    return it->second;
  }
  Result<App> GetByRealmID(const Context&, std::string_view realm_id) override {
    for (const auto& [id, app] : apps) {
      if (app.realm_id == realm_id) return app;
    }
    return ErrNotFound;
  }
  Result<std::vector<App>> ListByOwner(const Context&, std::string_view owner_id) override {
    std::vector<App> out;
    for (const auto& [id, app] : apps) {
      if (app.owner_identity_id == owner_id) out.push_back(app);
    }
    return out;
  }
  Result<std::vector<App>> ListByRealmID(const Context&, std::string_view) override {
    return ErrBroken;
  }
  Result<bool> RegistrationEnabled(const Context&, std::string_view) override { return true; }
  Result<App> Update(const Context&, std::string_view id, const AppPatch& patch) override {
    ++writes;
    App& app = apps.at(std::string(id));
    if (patch.name) app.name = *patch.name;
    if (patch.redirect_uris) app.redirect_uris = *patch.redirect_uris;
    if (patch.webhook_url) app.webhook_url = *patch.webhook_url;
    if (patch.client_type) app.client_type = *patch.client_type;
    if (patch.require_pkce) app.require_pkce = *patch.require_pkce;
    return app;
  }
  Status Delete(const Context&, std::string_view id) override {
    ++writes;
    apps.erase(std::string(id));
    return OkStatus();
  }

  std::map<std::string, App> apps;
  Status create_error;
  std::string created_hash;
  std::string created_label;
  int writes = 0;
};

class fakeRealmStore final : public RealmStore {
 public:
  Result<std::vector<Realm>> ListByOwner(const Context&, std::string_view) override {
    return ErrBroken;
  }
  Result<std::vector<Realm>> ListConsoleRealms(const Context&) override {
    std::vector<Realm> out;
    for (const auto& [id, realm] : realms) {
      if (realm.owner_identity_id.empty()) out.push_back(realm);
    }
    return out;
  }
  Result<Realm> Get(const Context&, std::string_view id) override {
    auto it = realms.find(std::string(id));
    if (it == realms.end()) return ErrNotFound;
    return it->second;
  }
  Result<Realm> Update(const Context&, std::string_view id, const RealmPatch& patch) override {
    ++writes;
    Realm& realm = realms.at(std::string(id));
    if (patch.name) realm.name = *patch.name;
    if (patch.registration_enabled) realm.registration_enabled = *patch.registration_enabled;
    return realm;
  }
  Status Delete(const Context&, std::string_view id) override {
    ++writes;
    if (realms.at(std::string(id)).app_count > 0) return ErrRealmNotEmpty;
    realms.erase(std::string(id));
    return OkStatus();
  }

  std::map<std::string, Realm> realms;
  int writes = 0;
};

class AppServiceTest : public ::testing::Test {
 protected:
  App Add(std::string_view owner) {
    Result<CreatedApp> created = service_.CreateApp(ctx_, owner, "app");
    EXPECT_TRUE(created.ok()) << created.status().text();
    store_.writes = 0;
    return created->app;
  }

  Context ctx_;
  FakeClock clock_{kT0};
  fakeAppStore store_;
  AppService service_{store_, clock_};
};

TEST_F(AppServiceTest, CreateAppHandsOutTheKeyOnlyStoredAsHash) {
  Result<CreatedApp> created = service_.CreateApp(ctx_, kOwner, "  My App ");
  ASSERT_TRUE(created.ok()) << created.status().text();
  const App& app = created->app;
  EXPECT_TRUE(IsUUID(app.id));
  EXPECT_FALSE(app.realm_id.empty());
  EXPECT_EQ(app.owner_identity_id, kOwner);
  EXPECT_EQ(app.name, "My App");
  EXPECT_TRUE(app.redirect_uris.empty());
  EXPECT_EQ(app.webhook_url, "");
  EXPECT_EQ(app.created_at, kT0);

  EXPECT_EQ(created->api_key.size(), 50u);
  EXPECT_TRUE(created->api_key.starts_with("vlm_sk_"));
  EXPECT_EQ(store_.created_hash, apikey::Hash(created->api_key));
  EXPECT_EQ(store_.created_label, "Admin");

  Result<CreatedApp> again = service_.CreateApp(ctx_, kOwner, "  My App ");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->app.id, app.id);
  EXPECT_NE(again->api_key, created->api_key);

  store_.create_error = ErrBroken;
  EXPECT_TRUE(Is(service_.CreateApp(ctx_, kOwner, "x"), ErrBroken));
}

TEST_F(AppServiceTest, ForeignAppsLookMissing) {
  const App app = Add(kOwner);
  const std::vector<std::string> bad_list = {"not a url"};
  const struct {
    const char* name;
    std::string owner;
    std::string app_id;
  } cases[] = {
      {"another owner", kStranger, app.id},
      {"no owner given", "", app.id},
      {"missing app", kOwner, NewUUID()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(service_.GetApp(ctx_, c.owner, c.app_id), ErrNotFound));
    // The ownership check comes before the list is looked at.
    EXPECT_TRUE(Is(service_.UpdateApp(ctx_, c.owner, c.app_id,
                                      {.redirect_uris = bad_list, .webhook_url = std::nullopt}),
                   ErrNotFound));
    EXPECT_TRUE(Is(service_.DeleteApp(ctx_, c.owner, c.app_id), ErrNotFound));
  }
  EXPECT_EQ(store_.writes, 0);

  // The unscoped lookup finds it whoever asks.
  Result<App> looked_up = service_.LookupApp(ctx_, app.id);
  ASSERT_TRUE(looked_up.ok());
  EXPECT_EQ(looked_up->owner_identity_id, kOwner);

  Result<App> mine = service_.GetApp(ctx_, kOwner, app.id);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->name, "app");
  ASSERT_TRUE(service_.DeleteApp(ctx_, kOwner, app.id).ok());
  EXPECT_TRUE(Is(service_.DeleteApp(ctx_, kOwner, app.id), ErrNotFound));
}

TEST_F(AppServiceTest, UpdateRefusesTheWholeListForOneBadEntry) {
  const App app = Add(kOwner);
  Result<App> updated = service_.UpdateApp(
      ctx_, kOwner, app.id,
      {.redirect_uris = std::vector<std::string>{"https://a.example/cb", "HTTP://B.example/x"},
       .webhook_url = "https://hooks.example"});
  ASSERT_TRUE(updated.ok()) << updated.status().text();
  EXPECT_EQ(updated->redirect_uris,
            (std::vector<std::string>{"https://a.example/cb", "HTTP://B.example/x"}));
  EXPECT_EQ(updated->webhook_url, "https://hooks.example");

  EXPECT_TRUE(
      Is(service_.UpdateApp(
             ctx_, kOwner, app.id,
             {.redirect_uris = std::vector<std::string>{"https://c.example/cb", "myapp://callback"},
              .webhook_url = ""}),
         ErrInvalidRedirectURI));
  EXPECT_EQ(store_.writes, 1);
  EXPECT_EQ(store_.apps.at(app.id).redirect_uris, updated->redirect_uris);
  EXPECT_EQ(store_.apps.at(app.id).webhook_url, "https://hooks.example");

  // An empty list and empty text clear both fields.
  updated = service_.UpdateApp(ctx_, kOwner, app.id,
                               {.redirect_uris = std::vector<std::string>{}, .webhook_url = ""});
  ASSERT_TRUE(updated.ok());
  EXPECT_TRUE(updated->redirect_uris.empty());
  EXPECT_EQ(updated->webhook_url, "");
}

TEST_F(AppServiceTest, ClientTypeIsConfidentialOrPublic) {
  const App app = Add(kOwner);
  const struct {
    std::string type;
    bool ok;
  } cases[] = {
      {"public", true}, {"confidential", true}, {"Public", false}, {"", false}, {"spa", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const int writes = store_.writes;
    Result<App> updated =
        service_.UpdateApp(ctx_, kOwner, app.id, {.client_type = c.type, .require_pkce = true});
    if (!c.ok) {
      EXPECT_TRUE(Is(updated, ErrInvalidClientType));
      EXPECT_EQ(store_.writes, writes);
      continue;
    }
    ASSERT_TRUE(updated.ok()) << updated.status().text();
    EXPECT_EQ(updated->client_type, c.type);
    EXPECT_TRUE(updated->require_pkce);
  }
}

TEST(CleanNameTest, TrimsAndRefusesBlankOrLongNames) {
  // 100 two-byte characters fit; the count is in characters, not bytes.
  std::string longest;
  for (size_t i = 0; i < kMaxNameLength; ++i) longest += "\u00e9";
  const struct {
    std::string raw;
    std::string want;
    const Error* error;
  } cases[] = {
      {"Shop", "Shop", nullptr},
      {" \t Shop & Co\r\n", "Shop & Co", nullptr},
      {"\u00a0Caf\u00e9\u3000", "Caf\u00e9", nullptr},
      {longest, longest, nullptr},
      {"  " + longest + "  ", longest, nullptr},
      {longest + "e", "", &ErrNameTooLong},
      {"", "", &ErrNameRequired},
      {" \t\u00a0 ", "", &ErrNameRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<std::string> got = CleanName(c.raw);
    if (c.error != nullptr) {
      EXPECT_TRUE(Is(got, *c.error)) << got.status().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().text();
    EXPECT_EQ(*got, c.want);
  }
}

// A refused name writes nothing, on creation and on rename; a foreign app is missing before its
// name is judged.
TEST_F(AppServiceTest, NamesAreCleanedBeforeTheyAreStored) {
  EXPECT_TRUE(Is(service_.CreateApp(ctx_, kOwner, "   "), ErrNameRequired));
  EXPECT_TRUE(
      Is(service_.CreateApp(ctx_, kOwner, std::string(kMaxNameLength + 1, 'x')), ErrNameTooLong));
  EXPECT_TRUE(store_.apps.empty());

  const App app = Add(kOwner);
  Result<App> renamed = service_.UpdateApp(ctx_, kOwner, app.id, {.name = "  Shop  "});
  ASSERT_TRUE(renamed.ok()) << renamed.status().text();
  EXPECT_EQ(renamed->name, "Shop");
  EXPECT_EQ(store_.apps.at(app.id).name, "Shop");

  EXPECT_TRUE(Is(service_.UpdateApp(ctx_, kOwner, app.id,
                                    {.redirect_uris = std::vector<std::string>{}, .name = ""}),
                 ErrNameRequired));
  EXPECT_TRUE(Is(service_.UpdateApp(ctx_, kStranger, app.id, {.name = ""}), ErrNotFound));
  EXPECT_EQ(store_.writes, 1);
  EXPECT_EQ(store_.apps.at(app.id).name, "Shop");
}

TEST(RedirectURITest, OnlyAbsoluteHTTPURLsWithAHost) {
  const struct {
    std::string_view uri;
    bool ok;
  } cases[] = {
      {"https://app.example/callback", true},
      {"http://localhost:3000/cb?x=1#frag", true},
      {"HTTPS://App.Example/CB", true},
      {"hTtP://127.0.0.1", true},
      {"https://user:pw@app.example/", true},
      {"https://[::1]:8443/cb", true},
      {"https://app.example:/cb", true},
      {"https://app.example/cb/../../x?a=b&a=c", true},
      {"myapp://callback", false},
      {"ftp://app.example/", false},
      {"https:///path", false},
      {"https://", false},
      {"https:app.example/cb", false},
      {"//app.example/cb", false},
      {"/callback", false},
      {"callback", false},
      {"", false},
      {"https://:443/", false},
      {"https://user@/cb", false},
      {"https://app.example:port/", false},
      {"https://app example/", false},
      {"https://app.example/\ncb", false},
      {"https://[::1/cb", false},
      {"https://[]/cb", false},
      {" https://app.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(IsAbsoluteHTTPURL(c.uri), c.ok);
  }
}

TEST(WebhookURLTest, AbsoluteHTTPURLsWithAHostAndNoUserInformation) {
  const struct {
    std::string uri;
    bool ok;
  } cases[] = {
      {"https://hooks.example/in", true},
      {"http://10.0.0.5:8080/in?x=1", true},
      {"https://hooks.example/a@b", true},
      {"https://hooks.example/" + std::string(2048 - 22, 'x'), true},
      {"https://hooks.example/" + std::string(2048 - 21, 'x'), false},
      {"file:///etc/passwd", false},
      {"gopher://hooks.example/", false},
      {"https://user:pw@hooks.example/in", false},
      {"https://hooks.example@evil.example/in", false},
      {"https:///in", false},
      {"/relative/path", false},
      {"https://hooks.example/in\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri.substr(0, 60));
    EXPECT_EQ(IsWebhookURL(c.uri), c.ok);
  }
}

TEST_F(AppServiceTest, UpdateRefusesAWebhookURLThatIsNotOne) {
  const App app = Add(kOwner);
  EXPECT_TRUE(Is(service_.UpdateApp(ctx_, kOwner, app.id, {.webhook_url = "file:///etc/passwd"}),
                 ErrInvalidWebhookURL));
  EXPECT_EQ(store_.writes, 0);
}

class RealmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.realms[mine_] = Realm{mine_, "mine", kOwner, true, 1, kT0};
    store_.realms[empty_] = Realm{empty_, "empty", kOwner, true, 0, kT0};
    store_.realms[foreign_] = Realm{foreign_, "theirs", kStranger, true, 0, kT0};
    store_.realms[console_] = Realm{console_, "Console", "", false, 0, kT0};
  }

  Context ctx_;
  fakeRealmStore store_;
  RealmService service_{store_};
  const std::string mine_ = NewUUID();
  const std::string empty_ = NewUUID();
  const std::string foreign_ = NewUUID();
  const std::string console_ = NewUUID();
};

TEST_F(RealmServiceTest, ForeignAndOwnerlessRealmsLookMissing) {
  const struct {
    const char* name;
    std::string owner;
    std::string realm;
  } cases[] = {
      {"another owner", kOwner, foreign_},
      {"no owner at all", kOwner, console_},
      // Empty text never matches the empty owner text of an ownerless realm.
      {"empty caller on ownerless realm", "", console_},
      {"missing", kOwner, NewUUID()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(service_.GetRealm(ctx_, c.owner, c.realm), ErrNotFound));
    EXPECT_TRUE(Is(service_.UpdateRealm(ctx_, c.owner, c.realm, {.registration_enabled = true}),
                   ErrNotFound));
    EXPECT_TRUE(Is(service_.DeleteRealm(ctx_, c.owner, c.realm), ErrNotFound));
  }
  EXPECT_EQ(store_.writes, 0);
}

TEST_F(RealmServiceTest, OwnerChangesAndDeletes) {
  Result<Realm> toggled =
      service_.UpdateRealm(ctx_, kOwner, mine_, {.registration_enabled = false});
  ASSERT_TRUE(toggled.ok()) << toggled.status().text();
  EXPECT_FALSE(toggled->registration_enabled);

  EXPECT_TRUE(Is(service_.DeleteRealm(ctx_, kOwner, mine_), ErrRealmNotEmpty));
  EXPECT_TRUE(service_.GetRealm(ctx_, kOwner, mine_).ok());
  ASSERT_TRUE(service_.DeleteRealm(ctx_, kOwner, empty_).ok());
  EXPECT_TRUE(Is(service_.DeleteRealm(ctx_, kOwner, empty_), ErrNotFound));

  EXPECT_TRUE(Is(service_.ListRealms(ctx_, kOwner), ErrBroken));
}

TEST_F(RealmServiceTest, RenameTakesACleanName) {
  Result<Realm> renamed = service_.UpdateRealm(ctx_, kOwner, mine_, {.name = " theirs "});
  ASSERT_TRUE(renamed.ok()) << renamed.status().text();
  // Realms, unlike apps, may share a name.
  EXPECT_EQ(renamed->name, "theirs");
  EXPECT_TRUE(renamed->registration_enabled);

  EXPECT_TRUE(
      Is(service_.UpdateRealm(ctx_, kOwner, mine_, {.registration_enabled = false, .name = "\t"}),
         ErrNameRequired));
  EXPECT_TRUE(Is(service_.UpdateRealm(ctx_, kOwner, foreign_, {.name = ""}), ErrNotFound));
  EXPECT_EQ(store_.writes, 1);
  EXPECT_TRUE(store_.realms.at(mine_).registration_enabled);
}

}  // namespace
}  // namespace velmo::registry
