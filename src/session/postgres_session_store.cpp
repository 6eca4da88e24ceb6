#include "session/postgres_session_store.hpp"

#include <initializer_list>
#include <memory>
#include <span>

#include "session/postgres_refresh_store.hpp"

namespace velmo::session {
namespace {

// One row per live family of the identity, each represented by its oldest remaining token (the
// one that carries what was recorded at sign-in); newest family first.
constexpr std::string_view kListSessions =
    "SELECT family_id, user_agent, ip, created_at FROM ("
    " SELECT DISTINCT ON (family_id) family_id, user_agent, ip, created_at"
    " FROM refresh_tokens"
    " WHERE identity_id = $1 AND family_expires_at > now()"
    " AND ($2::uuid IS NULL OR app_id = $2::uuid)"
    " ORDER BY family_id, created_at ASC"
    " ) s"
    " ORDER BY created_at DESC";

// Each delete first takes the lock of every family it is about to delete, in the order of the
// keys so that two deletions never wait for each other in a circle (a rotation holds one lock).
#define VELMO_LOCK_FAMILIES_WHERE(condition) \
  "SELECT " VELMO_REFRESH_FAMILY_LOCK("f.k") " FROM ("                                \
  " SELECT DISTINCT " VELMO_REFRESH_FAMILY_KEY("family_id") " AS k FROM refresh_tokens" \
  " WHERE " condition " ORDER BY k) f"

// $3, when not NULL, limits the delete to the families bound to that app.
#define VELMO_ONE_FAMILY \
  "identity_id = $1 AND family_id = $2 AND ($3::uuid IS NULL OR app_id = $3::uuid)"
constexpr std::string_view kLockFamily = VELMO_LOCK_FAMILIES_WHERE(VELMO_ONE_FAMILY);
constexpr std::string_view kDeleteFamily = "DELETE FROM refresh_tokens WHERE " VELMO_ONE_FAMILY;
#undef VELMO_ONE_FAMILY

#define VELMO_OTHER_FAMILIES \
  "identity_id = $1 AND family_id <> $2 AND ($3::uuid IS NULL OR app_id = $3::uuid)"
constexpr std::string_view kLockOthers = VELMO_LOCK_FAMILIES_WHERE(VELMO_OTHER_FAMILIES);
constexpr std::string_view kDeleteOthers = "DELETE FROM refresh_tokens WHERE " VELMO_OTHER_FAMILIES;
#undef VELMO_OTHER_FAMILIES

constexpr std::string_view kLockAll = VELMO_LOCK_FAMILIES_WHERE("identity_id = $1");
constexpr std::string_view kDeleteAll = "DELETE FROM refresh_tokens WHERE identity_id = $1";

#undef VELMO_LOCK_FAMILIES_WHERE

// Runs `lock` and then `del` with the same parameters in one transaction; returns the number of
// rows deleted. The delete is a new statement, so under read committed it sees every row that
// was committed while the lock waited.
Result<int64_t> lockThenDelete(db::Connection& conn, const Context& ctx, std::string_view lock,
                               std::string_view del, std::initializer_list<db::Param> params) {
  VELMO_ASSIGN_OR_RETURN(std::unique_ptr<db::Connection> begun, conn.Begin(ctx));
  db::Connection& tx = *begun;
  const std::span<const db::Param> args(params.begin(), params.size());
  if (Result<db::Rows> locked = tx.Query(ctx, lock, args); !locked) {
    tx.Close();  // the failed statement turns the commit into a rollback
    return locked.status();
  }
  Result<db::Result> deleted = tx.Exec(ctx, del, args);
  tx.Close();
  if (!deleted) return deleted.status();
  return deleted->RowsAffected();
}

}  // namespace

Result<std::vector<Session>> postgresSessionStore::ListByIdentity(
    const Context& ctx, const std::string& identity_id, const std::optional<std::string>& app_id) {
  return db::CollectRows<Session>(conn_.Query(ctx, kListSessions, {identity_id, app_id}),
                                  [](db::Rows& rows, Session& s) {
                                    return rows.Scan(s.family_id, s.user_agent, s.ip, s.created_at);
                                  });
}

Result<int64_t> postgresSessionStore::DeleteByFamily(const Context& ctx,
                                                     const std::string& identity_id,
                                                     const std::string& family_id,
                                                     const std::optional<std::string>& app_id) {
  return lockThenDelete(conn_, ctx, kLockFamily, kDeleteFamily, {identity_id, family_id, app_id});
}

Status postgresSessionStore::DeleteOthers(const Context& ctx, const std::string& identity_id,
                                          const std::string& keep_family_id,
                                          const std::optional<std::string>& app_id) {
  return lockThenDelete(conn_, ctx, kLockOthers, kDeleteOthers,
                        {identity_id, keep_family_id, app_id})
      .status();
}

Status postgresSessionStore::DeleteAllByIdentity(const Context& ctx,
                                                 const std::string& identity_id) {
  return lockThenDelete(conn_, ctx, kLockAll, kDeleteAll, {identity_id}).status();
}

}  // namespace velmo::session
