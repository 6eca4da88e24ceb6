/*
 * Implements the registry services on top of the stores, with the checks that the stores leave to
 * their callers. Names are trimmed and length-checked by CleanName, and URLs are checked by
 * hand-written scheme and host parsing. Owner-scoped app and realm calls first read the record and
 * turn a foreign or missing one into ErrNotFound, and only then validate and write. Unscoped
 * lookups answer a non-UUID id without asking the store, because the database columns are uuid and
 * would fail instead of returning not found.
 */
#include "registry/service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "apikey/apikey.hpp"
#include "base/encoding.hpp"
#include "identity/identity.hpp"

namespace velmo::registry {
namespace {

// The label given to every app's first key.
constexpr std::string_view kFirstKeyLabel = "Admin";

// ASCII only; bytes of multi-byte characters never count as letters.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host name (or address) may hold; anything else means the URL does not parse.
bool isHostChar(char c) {
  // Letters, digits, unreserved marks, sub-delimiters and '%' for percent-encoded bytes.
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Empty text counts as all digits, so "host:" with an empty port passes.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// `lower` must already be lower-case; only ASCII letters in `a` are folded.
bool equalsFolded(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port", without userinfo.
bool validHostPort(std::string_view hostport) {
  // Stays empty when there is no port, which allDigits accepts.
  std::string_view port;
  // For example "[::1]:8080" gives close 4, inside "::1", rest ":8080" and port "8080"; "[]"
  // fails, since close is 1.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : hostport.substr(1, close - 1)) {
      if (!isHostChar(c) && c != ':') return false;
    }
    std::string_view rest = hostport.substr(close + 1);
    // After ']' only a port may follow.
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    // The last colon splits: "a.example:80" gives host "a.example" and port "80"; with no colon,
    // substr takes the whole text as the host.
    size_t colon = hostport.rfind(':');
    std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!isHostChar(c)) return false;
    }
  }
  return allDigits(port);
}

// A patch's name, when present, as CleanName makes it; fails as CleanName.
Status cleanPresentName(std::optional<std::string>& name) {
  // An absent name stays absent and is not checked.
  if (!name) return OkStatus();
  VELMO_ASSIGN_OR_RETURN(std::string clean, CleanName(*name));
  *name = std::move(clean);
  return OkStatus();
}

}  // namespace

// Returns the trimmed text itself, not the raw input.
Result<std::string> CleanName(std::string_view raw) {
  const std::string_view name = identity::TrimSpace(raw);
  if (name.empty()) return ErrNameRequired;
  // Counts code points, so 100 characters of two bytes each (200 bytes) still pass.
  if (CodePointCount(name) > kMaxNameLength) return ErrNameTooLong;
  return std::string(name);
}

bool IsAbsoluteHTTPURL(std::string_view uri) {
  for (char c : uri) {
    // Control bytes and DEL anywhere fail the URL.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t colon = uri.find(':');
  // The scheme must start with a letter and cannot be empty.
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(uri[0])) return false;
  std::string_view scheme = uri.substr(0, colon);
  if (!equalsFolded(scheme, "http") && !equalsFolded(scheme, "https")) return false;
  std::string_view rest = uri.substr(colon + 1);
  // Only URLs with an authority count; "http:/x" fails.
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  // The last '@' ends the user information, leaving "a.example:8080" to check.
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return validHostPort(authority);
}

bool IsWebhookURL(std::string_view url) {
  if (url.size() > kMaxWebhookURLBytes || !IsAbsoluteHTTPURL(url)) return false;
  // User information would be sent to the receiver as credentials, and "a.example@b.example"
  // reads like a host it is not.
  std::string_view rest = url.substr(url.find("//") + 2);
  // The first "//" is the one after the scheme, since the scheme passed above holds no slash; any
  // '@' in the authority is refused.
  return rest.substr(0, rest.find_first_of("/?#")).find('@') == std::string_view::npos;
}

Result<CreatedApp> AppService::CreateApp(const Context& ctx, std::string_view owner_id,
                                         std::string_view name) {
  // The name is checked before a key is generated, so a bad name costs nothing.
  VELMO_ASSIGN_OR_RETURN(std::string clean, CleanName(name));
  VELMO_ASSIGN_OR_RETURN(apikey::Key key, apikey::Generate());
  CreatedApp created;
  // The id is made here, not by the database; the store adds realm_id.
  created.app.id = NewUUID();
  created.app.owner_identity_id = owner_id;
  created.app.name = std::move(clean);
  // The database keeps microseconds: the answer shows the time later reads will show.
  created.app.created_at = std::chrono::floor<std::chrono::microseconds>(clock_.Now());
  // Creates the realm, app and key in one call; on failure the plaintext key is dropped, never
  // returned.
  VELMO_RETURN_IF_ERROR(store_.Create(ctx, created.app, key.hash, kFirstKeyLabel));
  created.api_key = std::move(key.plaintext);
  return created;
}

// Takes the realms by value so their ids can be moved out.
std::vector<std::string> RealmIDs(std::vector<Realm> realms) {
  std::vector<std::string> ids;
  ids.reserve(realms.size());
  for (Realm& realm : realms) ids.push_back(std::move(realm.id));
  return ids;
}

Result<App> AppService::GetApp(const Context& ctx, std::string_view owner_id,
                               std::string_view app_id) {
  // LookupApp already turns a non-UUID id into ErrNotFound.
  Result<App> app = LookupApp(ctx, app_id);
  if (!app.ok()) return app;
  // Another owner's app reads as missing, so callers cannot learn that it exists.
  if (app->owner_identity_id != owner_id) return ErrNotFound;
  return app;
}

Result<std::vector<App>> AppService::ListApps(const Context& ctx, std::string_view owner_id) {
  return store_.ListByOwner(ctx, owner_id);
}

Result<App> AppService::UpdateApp(const Context& ctx, std::string_view owner_id,
                                  std::string_view app_id, const AppPatch& patch) {
  // Ownership is checked first, so a foreign app gives ErrNotFound before any validation error.
  if (Result<App> app = GetApp(ctx, owner_id, app_id); !app.ok()) return app;
  // Only the name is rewritten in the copy; the other members are checked on `patch` and pass to
  // the store unchanged.
  AppPatch clean = patch;
  VELMO_RETURN_IF_ERROR(cleanPresentName(clean.name));
  if (patch.redirect_uris) {
    for (const std::string& uri : *patch.redirect_uris) {
      if (!IsAbsoluteHTTPURL(uri)) return ErrInvalidRedirectURI;
    }
  }
  // An empty webhook clears the stored one and skips validation.
  if (patch.webhook_url && !patch.webhook_url->empty() && !IsWebhookURL(*patch.webhook_url)) {
    return ErrInvalidWebhookURL;
  }
  if (patch.client_type && *patch.client_type != kConfidentialClient &&
      *patch.client_type != kPublicClient) {
    return ErrInvalidClientType;
  }
  // A name clash with another of the owner's apps comes back from the store, not from a check
  // here.
  return store_.Update(ctx, app_id, clean);
}

Status AppService::DeleteApp(const Context& ctx, std::string_view owner_id,
                             std::string_view app_id) {
  // Deleting a missing or foreign app fails here, even though the store treats deleting nothing as
  // success.
  if (Result<App> app = GetApp(ctx, owner_id, app_id); !app.ok()) return app.status();
  return store_.Delete(ctx, app_id);
}

Result<App> AppService::LookupApp(const Context& ctx, std::string_view app_id) {
  // Skips the database call, which would fail on a non-UUID instead of finding nothing.
  if (!IsUUID(app_id)) return ErrNotFound;
  return store_.GetByID(ctx, app_id);
}

Result<App> AppService::LookupAppByRealm(const Context& ctx, std::string_view realm_id) {
  if (!IsUUID(realm_id)) return ErrNotFound;
  return store_.GetByRealmID(ctx, realm_id);
}

Result<std::vector<App>> AppService::AppsInRealm(const Context& ctx, std::string_view realm_id) {
  // A non-UUID realm holds no apps: an empty list, not an error.
  if (!IsUUID(realm_id)) return std::vector<App>{};
  return store_.ListByRealmID(ctx, realm_id);
}

Result<bool> AppService::RegistrationEnabled(const Context& ctx, std::string_view realm_id) {
  if (!IsUUID(realm_id)) return ErrNotFound;
  return store_.RegistrationEnabled(ctx, realm_id);
}

Result<std::vector<Realm>> RealmService::ListRealms(const Context& ctx, std::string_view owner_id) {
  return store_.ListByOwner(ctx, owner_id);
}

Result<Realm> RealmService::GetRealm(const Context& ctx, std::string_view owner_id,
                                     std::string_view realm_id) {
  // Same guard as the app lookups; the owner check follows the read.
  if (!IsUUID(realm_id)) return ErrNotFound;
  Result<Realm> realm = store_.Get(ctx, realm_id);
  if (!realm.ok()) return realm;
  // A realm without an owner carries empty text here, which never equals a caller's id.
  if (realm->owner_identity_id.empty() || realm->owner_identity_id != owner_id) return ErrNotFound;
  return realm;
}

Result<Realm> RealmService::UpdateRealm(const Context& ctx, std::string_view owner_id,
                                        std::string_view realm_id, const RealmPatch& patch) {
  // Ownership first, so a foreign or ownerless realm is ErrNotFound before any name error.
  if (Result<Realm> realm = GetRealm(ctx, owner_id, realm_id); !realm.ok()) return realm;
  RealmPatch clean = patch;
  VELMO_RETURN_IF_ERROR(cleanPresentName(clean.name));
  return store_.Update(ctx, realm_id, clean);
}

Result<Realm> RealmService::LookupRealm(const Context& ctx, std::string_view realm_id) {
  return store_.Get(ctx, realm_id);
}

Status RealmService::DeleteRealm(const Context& ctx, std::string_view owner_id,
                                 std::string_view realm_id) {
  // Hides realms the caller does not own; the store reports ErrRealmNotEmpty itself.
  if (Result<Realm> realm = GetRealm(ctx, owner_id, realm_id); !realm.ok()) {
    return realm.status();
  }
  return store_.Delete(ctx, realm_id);
}

// Unscoped, with no owner check: meant for other subsystems, not console callers.
Result<std::vector<Realm>> RealmService::ConsoleRealms(const Context& ctx) {
  return store_.ListConsoleRealms(ctx);
}

}  // namespace velmo::registry
