// The session view of the refresh_tokens table over PostgreSQL.
#pragma once

#include "servicekit/db/connection.hpp"
#include "session/sessions.hpp"

namespace velmo::session {

// Each delete runs in its own short transaction that first takes the lock of every family it is
// about to delete (VELMO_REFRESH_FAMILY_LOCK, the lock every rotation holds). The delete is a new
// statement after that, so it sees every successor a rotation committed before, and a rotation
// that comes after finds its token gone: a revoked family cannot live on through a rotation.
// Safe for concurrent use.
class postgresSessionStore final : public SessionStore {
 public:
  // `conn` is the pool; it must outlive the store.
  explicit postgresSessionStore(db::Connection& conn) : conn_(conn) {}

  Result<std::vector<Session>> ListByIdentity(const Context& ctx, const std::string& identity_id,
                                              const std::optional<std::string>& app_id) override;
  Result<int64_t> DeleteByFamily(const Context& ctx, const std::string& identity_id,
                                 const std::string& family_id,
                                 const std::optional<std::string>& app_id) override;
  Status DeleteOthers(const Context& ctx, const std::string& identity_id,
                      const std::string& keep_family_id,
                      const std::optional<std::string>& app_id) override;
  Status DeleteAllByIdentity(const Context& ctx, const std::string& identity_id) override;

 private:
  db::Connection& conn_;
};

}  // namespace velmo::session
