// The realm and app tables. Only implementations of AppStore and RealmStore read or write them
// (the api_key table too, for an app's first key).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "registry/registry.hpp"

namespace velmo::registry {

// One operation per statement (Create: one transaction). None of them checks ownership; that is
// the service's job. Database errors other than the ones named are returned unchanged; lists are
// empty, never an error, when nothing matches. Implementations keep no state of their own and are
// safe for concurrent use.
class AppStore {
 public:
  virtual ~AppStore() = default;

  // Inserts a new realm named after the app and owned by its owner, the app (ID, owner, name,
  // redirect URIs, creation time; no webhook) and its first API key with `api_key_hash` and
  // `api_key_label`, all in one transaction: on any failure none of the rows remains. Sets
  // app.realm_id to the new realm's id on success.
  virtual Status Create(const Context& ctx, App& app, std::string_view api_key_hash,
                        std::string_view api_key_label) = 0;

  // The app with this id, or ErrNotFound.
  virtual Result<App> GetByID(const Context& ctx, std::string_view id) = 0;
  // The oldest app of the realm, or ErrNotFound.
  virtual Result<App> GetByRealmID(const Context& ctx, std::string_view realm_id) = 0;
  // Every app of the owner, oldest first.
  virtual Result<std::vector<App>> ListByOwner(const Context& ctx, std::string_view owner_id) = 0;
  // Every app of the realm, oldest first.
  virtual Result<std::vector<App>> ListByRealmID(const Context& ctx, std::string_view realm_id) = 0;
  // The realm's self-registration toggle, or ErrNotFound when there is no such realm.
  virtual Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) = 0;

  // Replaces the members the patch holds (empty webhook text is stored as empty text), keeps the
  // others, and returns the app as it then is, or ErrNotFound. One statement: a concurrent update
  // of other members is not undone.
  virtual Result<App> Update(const Context& ctx, std::string_view id, const AppPatch& patch) = 0;
  // Deletes the app and, by cascade, its API keys. Deleting nothing is not an error.
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
};

// Realm reads carry the app count. Same rules as AppStore.
class RealmStore {
 public:
  virtual ~RealmStore() = default;

  // Every realm of the owner, oldest first, realms without apps included. Realms without an
  // owner never match.
  virtual Result<std::vector<Realm>> ListByOwner(const Context& ctx, std::string_view owner_id) = 0;
  // Every realm without an owner (the Console Realms), oldest first.
  virtual Result<std::vector<Realm>> ListConsoleRealms(const Context& ctx) = 0;
  // The realm with this id (whoever owns it), or ErrNotFound.
  virtual Result<Realm> Get(const Context& ctx, std::string_view realm_id) = 0;
  // Replaces the members the patch holds, keeps the others, and returns the realm as it then is,
  // or ErrNotFound.
  virtual Result<Realm> Update(const Context& ctx, std::string_view realm_id,
                               const RealmPatch& patch) = 0;
  // Deletes the realm with its identities and everything they hold. Fails with ErrRealmNotEmpty
  // (nothing is deleted) while an app is in it. Deleting nothing is not an error.
  virtual Status Delete(const Context& ctx, std::string_view realm_id) = 0;
};

}  // namespace velmo::registry
