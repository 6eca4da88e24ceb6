// Package registry: the realms and apps that console accounts own.
//
// An app is a client application whose end users sign in through this service; it lives in
// exactly one realm, the namespace of those users. Creating an app creates its private realm and
// its first API key in one transaction; a realm outlives its apps and can be deleted only once it
// has none. The stores (store.hpp) own the tables; the services (service.hpp) own the ownership
// rules and offer unscoped lookups to the rest of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace velmo::registry {

// The two client types of an app.
inline constexpr std::string_view kConfidentialClient = "confidential";
inline constexpr std::string_view kPublicClient = "public";

// One realm row plus the number of its apps.
struct Realm {
  std::string id;    // UUID, assigned by the database
  std::string name;  // the name of the app whose creation made the realm, or as renamed
  std::string owner_identity_id;  // empty for the Console Realm, which has no owner
  bool registration_enabled = false;
  int64_t app_count = 0;  // computed on every read, never stored
  TimePoint created_at;   // assigned by the database
};

// One app row.
struct App {
  std::string id;                 // random v4 UUID made by the service
  std::string realm_id;           // filled in by the store when the app is created
  std::string owner_identity_id;  // also the owner of the realm
  std::string name;               // CleanName of the name given; see AppManager::CreateApp
  std::string webhook_url;        // empty when no webhook is set
  std::vector<std::string> redirect_uris;
  TimePoint created_at;  // from the service's clock
  // "confidential" (its server authenticates with an API key) or "public" (identified by its id
  // alone at the token endpoint, always with PKCE; its API keys authenticate nothing).
  std::string client_type = std::string(kConfidentialClient);
  bool require_pkce = false;  // authorization requests without a PKCE challenge are refused
};

// The members of an app that an update changes. A member left empty keeps its stored value; a
// present one replaces it, so an empty list or empty text clears it.
struct AppPatch {
  // Every member defaults to absent, so a patch names only what it changes.
  std::optional<std::vector<std::string>> redirect_uris = std::nullopt;
  std::optional<std::string> webhook_url = std::nullopt;  // empty text: no webhook
  std::optional<std::string> client_type = std::nullopt;  // kConfidentialClient or kPublicClient
  std::optional<bool> require_pkce = std::nullopt;
  std::optional<std::string> name = std::nullopt;
};

// The members of a realm that an update changes, as for AppPatch.
struct RealmPatch {
  std::optional<bool> registration_enabled = std::nullopt;
  std::optional<std::string> name = std::nullopt;
};

// The longest app or realm name, in characters (code points).
inline constexpr size_t kMaxNameLength = 100;

// One API key of an app. The key's hash is stored beside it but never read back into a record;
// the plaintext is not stored at all.
struct APIKey {
  std::string id;      // random v4 UUID; the database's default for an app's first key
  std::string app_id;  // the app the key authenticates
  std::string label;   // chosen by the owner; "Admin" for the first key
  TimePoint created_at;
};

}  // namespace velmo::registry
