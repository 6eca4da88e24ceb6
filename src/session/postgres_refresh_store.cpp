#include "session/postgres_refresh_store.hpp"

#include <memory>

namespace velmo::session {
namespace {

constexpr std::string_view kInsertRefreshToken =
    "INSERT INTO refresh_tokens"
    " (family_id, identity_id, app_id, token_hash, user_agent, ip, expires_at, family_expires_at,"
    " scope)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

constexpr std::string_view kDeleteExpiredRefreshTokens =
    "DELETE FROM refresh_tokens WHERE expires_at < $1 OR family_expires_at < $1";

// A token that is not stored takes no lock; the lookup after it then finds nothing either.
constexpr std::string_view kLockFamilyOfToken = "SELECT " VELMO_REFRESH_FAMILY_LOCK(
    VELMO_REFRESH_FAMILY_KEY("family_id")) " FROM refresh_tokens WHERE token_hash = $1";

// A new statement after the family lock, so it sees the row as the family's previous holder left
// it. The identity's state is read in the same statement, under the same lock.
constexpr std::string_view kSelectRefreshTokenForUpdate =
    "SELECT t.id, t.family_id, t.identity_id, t.app_id, t.token_hash, t.user_agent, t.ip,"
    " t.used_at, t.expires_at, t.family_expires_at, t.created_at, t.scope,"
    " i.disabled, r.owner_identity_id IS NULL"
    " FROM refresh_tokens t"
    " JOIN identity i ON i.id = t.identity_id"
    " JOIN realm r ON r.id = i.realm_id"
    " WHERE t.token_hash = $1"
    " FOR UPDATE OF t";

constexpr std::string_view kMarkRefreshTokenUsed =
    "UPDATE refresh_tokens SET used_at = $2 WHERE id = $1";

constexpr std::string_view kDeleteRefreshFamily = "DELETE FROM refresh_tokens WHERE family_id = $1";

// The insert's parameters, referring to `t`.
std::vector<db::Param> insertParams(const RefreshToken& t) {
  return {t.family_id,  t.identity_id,       t.app_id, t.token_hash, t.user_agent, t.ip,
          t.expires_at, t.family_expires_at, t.scope};
}

}  // namespace

Status postgresRefreshTx::DeleteFamily(const Context&, const std::string& family_id) {
  RefreshToken& v = values_.emplace_back();
  v.family_id = family_id;
  writes_.push_back({kDeleteRefreshFamily, {v.family_id}});
  return OkStatus();
}

Status postgresRefreshTx::Insert(const Context&, const RefreshToken& token) {
  const RefreshToken& v = values_.emplace_back(token);
  writes_.push_back({kInsertRefreshToken, insertParams(v)});
  return OkStatus();
}

Status postgresRefreshTx::MarkUsed(const Context&, const std::string& id, TimePoint used_at) {
  RefreshToken& v = values_.emplace_back();
  v.id = id;
  writes_.push_back({kMarkRefreshTokenUsed, {v.id, used_at}});
  return OkStatus();
}

Status postgresRefreshTx::Commit(const Context& ctx, db::Connection& tx) {
  if (writes_.empty()) {
    tx.Close();
    return OkStatus();
  }
  return tx.ExecThenCommit(ctx, writes_);
}

Status postgresRefreshTokenStore::Create(const Context& ctx, const RefreshToken& token) {
  const std::vector<db::Param> params = insertParams(token);
  return conn_.Exec(ctx, kInsertRefreshToken, params).status();
}

Result<int64_t> postgresRefreshTokenStore::DeleteExpired(const Context& ctx, TimePoint now) {
  return db::RowsAffected(conn_.Exec(ctx, kDeleteExpiredRefreshTokens, {now}));
}

Status postgresRefreshTokenStore::Transact(const Context& ctx, const std::string& token_hash,
                                           const TxFn& fn) {
  VELMO_ASSIGN_OR_RETURN(std::unique_ptr<db::Connection> begun, conn_.Begin(ctx));
  db::Connection& tx = *begun;

  if (Result<db::Result> locked = tx.Exec(ctx, kLockFamilyOfToken, {token_hash}); !locked) {
    tx.Close();
    return locked.status();
  }
  std::optional<RefreshToken> row(std::in_place);
  RefreshToken& t = *row;
  Status st = tx.QueryRow(ctx, kSelectRefreshTokenForUpdate, {token_hash})
                  .Scan(t.id, t.family_id, t.identity_id, t.app_id, t.token_hash, t.user_agent,
                        t.ip, t.used_at, t.expires_at, t.family_expires_at, t.created_at, t.scope,
                        t.identity_disabled, t.console_account);
  if (!st.ok()) {
    if (!Is(st, db::ErrNoRows)) {
      tx.Close();
      return st;
    }
    row.reset();
  }
  postgresRefreshTx writes;
  Status result = fn(writes, row);
  // Commit whatever the callback wrote, also when it failed: a family deleted before a
  // rejection, or a token marked used before a later failure, must stay so. A write that did
  // not happen is reported in place of the callback's answer: a successor that was never
  // stored must not be handed out, nor a family that still exists reported as ended.
  VELMO_RETURN_IF_ERROR(writes.Commit(ctx, tx));
  return result;
}

}  // namespace velmo::session
