// The identity Store over PostgreSQL.
#pragma once

#include <memory>

#include "identity/store.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::identity {

// Stateless; safe for concurrent use when `conn` is (the pool is). Writes no log lines: callers
// log the errors they get.
class postgresStore final : public Store {
 public:
  // Keeps only a reference to conn; the store holds no other state, so one instance can serve
  // every request.
  explicit postgresStore(db::Connection& conn) : conn_(conn) {}

  // Fails with ErrEmailTaken when the realm already has the address; other database errors are
  // returned as they are.
  Status Create(const Context& ctx, const Identity& identity) override;
  Result<Identity> GetByID(const Context& ctx, std::string_view id) override;
  Result<Identity> GetByRealmEmail(const Context& ctx, std::string_view realm_id,
                                   std::string_view email) override;
  Result<Identity> GetInRealm(const Context& ctx, std::string_view realm_id,
                              std::string_view id) override;
  Result<std::vector<Identity>> ListByRealm(const Context& ctx, std::string_view realm_id) override;
  // Returns at most query.limit identities after query.after in (created_at, id) order, with more
  // set when another page follows and total counting every match.
  Result<Page> SearchByRealm(const Context& ctx, std::string_view realm_id,
                             const PageQuery& query) override;
  Result<Identity> UpdateEmail(const Context& ctx, std::string_view realm_id, std::string_view id,
                               std::string_view email) override;
  Result<Identity> SetDisabled(const Context& ctx, std::string_view realm_id, std::string_view id,
                               bool disabled) override;
  Result<Identity> UpdatePassword(const Context& ctx, std::string_view realm_id,
                                  std::string_view id, std::string_view hash) override;
  Result<Identity> UpdateFullName(const Context& ctx, std::string_view realm_id,
                                  std::string_view id, std::string_view full_name) override;
  Result<Identity> SetEmailVerified(const Context& ctx, std::string_view realm_id,
                                    std::string_view id) override;
  // ErrNotFound when no row with this id is in the realm; ErrOwnsRealms when a foreign key still
  // refers to it.
  Status Delete(const Context& ctx, std::string_view realm_id, std::string_view id) override;

 private:
  // The reference member makes the class neither copy-assignable nor default-constructible; the
  // connection must outlive the store.
  db::Connection& conn_;
};

// The store over `conn`, which must outlive it.
std::unique_ptr<Store> NewPostgresStore(db::Connection& conn);

}  // namespace velmo::identity
