// The session view of the refresh_tokens table over PostgreSQL.
#pragma once

#include "auth/sessions.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::auth {

// Each delete runs in its own short transaction that first locks the rows it is about to delete.
// A rotation of one of those families holds its token's row lock until it commits its successor;
// waiting for that lock before the delete's snapshot is taken makes the delete see the successor
// too, so a revoked family cannot live on through a rotation that was committing at the time.
// Safe for concurrent use.
class postgresSessionStore final : public SessionStore {
 public:
  // `conn` is the pool; it must outlive the store.
  explicit postgresSessionStore(db::Connection& conn) : conn_(conn) {}

  Result<std::vector<Session>> ListByIdentity(const Context& ctx, const std::string& identity_id,
                                              const std::optional<std::string>& app_id) override;
  Result<int64_t> DeleteByFamily(const Context& ctx, const std::string& identity_id,
                                 const std::string& family_id) override;
  Status DeleteOthers(const Context& ctx, const std::string& identity_id,
                      const std::string& keep_family_id) override;
  Status DeleteAllByIdentity(const Context& ctx, const std::string& identity_id) override;

 private:
  db::Connection& conn_;
};

}  // namespace velmo::auth
