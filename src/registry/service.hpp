// The registry services: the ownership rules over realms and apps, and the unscoped lookups
// through which other parts of the system resolve an app or a realm setting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "registry/errors.hpp"
#include "registry/key_service.hpp"
#include "registry/registry.hpp"
#include "registry/store.hpp"

namespace velmo::registry {

// An app just made, with the plaintext of its first API key: the only time the key is seen.
struct CreatedApp {
  App app;
  std::string api_key;
};

// The owner-scoped app operations, as the console endpoints see them. Each one treats an app the
// caller does not own, and an app id that is not a UUID, exactly like a missing app (ErrNotFound).
// Safe for concurrent use.
class AppManager {
 public:
  virtual ~AppManager() = default;
  // Makes an app named CleanName(`name`) in a new realm of the same name, with its first API key
  // labelled "Admin". Fails with ErrNameRequired or ErrNameTooLong (CleanName), ErrNameTaken when
  // another app of the owner has that name in any letter case, or a store error; no app exists
  // then.
  virtual Result<CreatedApp> CreateApp(const Context& ctx, std::string_view owner_id,
                                       std::string_view name) = 0;
  // The owner's app, or ErrNotFound.
  virtual Result<App> GetApp(const Context& ctx, std::string_view owner_id,
                             std::string_view app_id) = 0;
  // Every app of the owner, oldest first.
  virtual Result<std::vector<App>> ListApps(const Context& ctx, std::string_view owner_id) = 0;
  // Changes the members the patch holds (the name, as CleanName makes it; the redirect list; the
  // webhook URL, empty: none; the client settings) and keeps the others. Fails with ErrNotFound
  // (checked first), then with ErrNameRequired or ErrNameTooLong, ErrNameTaken when another app
  // of the owner has the new name, ErrInvalidRedirectURI when an entry is not an absolute http(s)
  // URL with a host,
  // ErrInvalidWebhookURL when the webhook URL is not IsWebhookURL, or ErrInvalidClientType for a
  // client type other than kConfidentialClient and kPublicClient; nothing is written then.
  virtual Result<App> UpdateApp(const Context& ctx, std::string_view owner_id,
                                std::string_view app_id, const AppPatch& patch) = 0;
  // Deletes the owner's app and its API keys; its realm stays. Fails with ErrNotFound.
  virtual Status DeleteApp(const Context& ctx, std::string_view owner_id,
                           std::string_view app_id) = 0;
};

// The owner-scoped realm operations, as the console endpoints see them. Realms without an owner
// are never visible; a realm id that is not a UUID names no realm (ErrNotFound). Safe for
// concurrent use.
class RealmManager {
 public:
  virtual ~RealmManager() = default;
  // Every realm of the owner, oldest first, with its app count.
  virtual Result<std::vector<Realm>> ListRealms(const Context& ctx, std::string_view owner_id) = 0;
  // The owner's realm, or ErrNotFound.
  virtual Result<Realm> GetRealm(const Context& ctx, std::string_view owner_id,
                                 std::string_view realm_id) = 0;
  // Changes the members the patch holds (the name as CleanName makes it; realms of one owner may
  // share a name) and keeps the others; an empty patch returns the realm unchanged. Fails with
  // ErrNotFound, then ErrNameRequired or ErrNameTooLong; nothing is written then.
  virtual Result<Realm> UpdateRealm(const Context& ctx, std::string_view owner_id,
                                    std::string_view realm_id, const RealmPatch& patch) = 0;
  // Deletes the owner's realm with its identities. Fails with ErrNotFound, or ErrRealmNotEmpty
  // while an app is in it.
  virtual Status DeleteRealm(const Context& ctx, std::string_view owner_id,
                             std::string_view realm_id) = 0;
};

// The unscoped reads the hosted sign-in needs: any app by id, and a realm's registration toggle.
// Safe for concurrent use.
class AppLookup {
 public:
  virtual ~AppLookup() = default;
  // The app with this id, or ErrNotFound.
  virtual Result<App> LookupApp(const Context& ctx, std::string_view app_id) = 0;
  // The realm's self-registration toggle, or ErrNotFound.
  virtual Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) = 0;
};

// Keeps no mutable state: safe for concurrent use when the store is. Logs nothing; callers log.
class AppService final : public AppManager, public AppOwnerCheck, public AppLookup {
 public:
  // Both must outlive the service. `clock` stamps the creation time of new apps.
  AppService(AppStore& store, const Clock& clock) : store_(store), clock_(clock) {}

  Result<CreatedApp> CreateApp(const Context& ctx, std::string_view owner_id,
                               std::string_view name) override;
  Result<App> GetApp(const Context& ctx, std::string_view owner_id,
                     std::string_view app_id) override;
  Result<std::vector<App>> ListApps(const Context& ctx, std::string_view owner_id) override;
  Result<App> UpdateApp(const Context& ctx, std::string_view owner_id, std::string_view app_id,
                        const AppPatch& patch) override;
  Status DeleteApp(const Context& ctx, std::string_view owner_id, std::string_view app_id) override;

  // Unscoped lookups for other subsystems: the store's answers unchanged, whoever owns the app. An
  // id that is not a UUID names nothing (the store is not asked: the columns are uuid).
  // The app with this id, or ErrNotFound.
  Result<App> LookupApp(const Context& ctx, std::string_view app_id) override;
  // The oldest app of the realm, or ErrNotFound.
  Result<App> LookupAppByRealm(const Context& ctx, std::string_view realm_id);
  // Every app of the realm, oldest first.
  Result<std::vector<App>> AppsInRealm(const Context& ctx, std::string_view realm_id);
  // The realm's self-registration toggle, or ErrNotFound.
  Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) override;

 private:
  AppStore& store_;
  const Clock& clock_;
};

// Keeps no mutable state: safe for concurrent use when the store is. Logs nothing.
class RealmService final : public RealmManager {
 public:
  // `store` must outlive the service.
  explicit RealmService(RealmStore& store) : store_(store) {}

  Result<std::vector<Realm>> ListRealms(const Context& ctx, std::string_view owner_id) override;
  Result<Realm> GetRealm(const Context& ctx, std::string_view owner_id,
                         std::string_view realm_id) override;
  Result<Realm> UpdateRealm(const Context& ctx, std::string_view owner_id,
                            std::string_view realm_id, const RealmPatch& patch) override;
  Status DeleteRealm(const Context& ctx, std::string_view owner_id,
                     std::string_view realm_id) override;

  // Unscoped lookup for other subsystems: the realm with this id whoever owns it (the Console
  // Realm too), or ErrNotFound.
  Result<Realm> LookupRealm(const Context& ctx, std::string_view realm_id);
  // Every realm without owner (the Console Realms), oldest first.
  Result<std::vector<Realm>> ConsoleRealms(const Context& ctx);

 private:
  RealmStore& store_;
};

// The app or realm name to store for `raw`: `raw` without surrounding white space. Fails with
// ErrNameRequired when nothing remains, ErrNameTooLong when more than kMaxNameLength characters
// do.
Result<std::string> CleanName(std::string_view raw);

// The ids of `realms`, in their order.
std::vector<std::string> RealmIDs(std::vector<Realm> realms);

// True when `uri` is an absolute URL with the scheme http or https (any letter case) and a
// non-empty host. Path, query, fragment and port are not looked at beyond being well formed.
bool IsAbsoluteHTTPURL(std::string_view uri);

// The longest webhook URL an app may keep.
inline constexpr size_t kMaxWebhookURLBytes = 2048;
// True for a URL webhooks may be posted to: IsAbsoluteHTTPURL, no user information, at most
// kMaxWebhookURLBytes bytes.
bool IsWebhookURL(std::string_view url);

}  // namespace velmo::registry
