// The registry stores over PostgreSQL.
#pragma once

#include <memory>

#include "registry/store.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::registry {

// Stateless; safe for concurrent use when `conn` is (the pool is). Writes no log lines: callers
// log the errors they get.
class postgresAppStore final : public AppStore {
 public:
  explicit postgresAppStore(db::Connection& conn) : conn_(conn) {}

  // Runs the owner's name check, a new realm, the app and its first key in one transaction.
  // app.realm_id is set only after the commit succeeds. A name already used by another app of the
  // owner fails with ErrNameTaken.
  Status Create(const Context& ctx, App& app, std::string_view api_key_hash,
                std::string_view api_key_label) override;
  Result<App> GetByID(const Context& ctx, std::string_view id) override;
  Result<App> GetByRealmID(const Context& ctx, std::string_view realm_id) override;
  Result<std::vector<App>> ListByOwner(const Context& ctx, std::string_view owner_id) override;
  Result<std::vector<App>> ListByRealmID(const Context& ctx, std::string_view realm_id) override;
  Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) override;
  // A patch without a name is a single UPDATE. With a name, the rename is checked under the
  // owner's name lock, and the app is read again after the commit.
  Result<App> Update(const Context& ctx, std::string_view id, const AppPatch& patch) override;
  Status Delete(const Context& ctx, std::string_view id) override;

 private:
  // Borrowed, not owned: the connection must outlive the store.
  db::Connection& conn_;
};

class postgresRealmStore final : public RealmStore {
 public:
  explicit postgresRealmStore(db::Connection& conn) : conn_(conn) {}

  Result<std::vector<Realm>> ListByOwner(const Context& ctx, std::string_view owner_id) override;
  Result<std::vector<Realm>> ListConsoleRealms(const Context& ctx) override;
  Result<Realm> Get(const Context& ctx, std::string_view realm_id) override;
  Result<Realm> Update(const Context& ctx, std::string_view realm_id,
                       const RealmPatch& patch) override;
  // A realm still referenced by apps fails with ErrRealmNotEmpty, mapped from a foreign-key
  // violation.
  Status Delete(const Context& ctx, std::string_view realm_id) override;

 private:
  db::Connection& conn_;
};

// The stores over `conn`, which must outlive them.
std::unique_ptr<AppStore> NewPostgresAppStore(db::Connection& conn);
std::unique_ptr<RealmStore> NewPostgresRealmStore(db::Connection& conn);

}  // namespace velmo::registry
