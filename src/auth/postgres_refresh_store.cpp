/*
 * Stores refresh tokens in a Postgres table through parameterized statements. Create and
 * DeleteExpired run straight on the connection. Transact opens a transaction and locks the row
 * whose hash matches. It passes that row, or none, to a callback together with a postgresRefreshTx
 * whose writes run inside the same transaction.
 */
#include "auth/postgres_refresh_store.hpp"

#include <memory>

namespace velmo::auth {
namespace {

constexpr std::string_view kInsertRefreshToken =
    "INSERT INTO refresh_tokens"
    " (family_id, identity_id, app_id, token_hash, user_agent, ip, expires_at, family_expires_at)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";

// A row goes when either its own or its family's expiry is strictly before now; one expiring
// exactly at now stays.
constexpr std::string_view kDeleteExpiredRefreshTokens =
    "DELETE FROM refresh_tokens WHERE expires_at < $1 OR family_expires_at < $1";

// FOR UPDATE keeps the row locked until the transaction ends, so a concurrent Transact on the same
// hash waits until that transaction ends before it reads the row.
constexpr std::string_view kSelectRefreshTokenForUpdate =
    "SELECT id, family_id, identity_id, app_id, token_hash, user_agent, ip, used_at,"
    " expires_at, family_expires_at, created_at"
    " FROM refresh_tokens"
    " WHERE token_hash = $1"
    " FOR UPDATE";

constexpr std::string_view kMarkRefreshTokenUsed =
    "UPDATE refresh_tokens SET used_at = $2 WHERE id = $1";

constexpr std::string_view kDeleteRefreshFamily = "DELETE FROM refresh_tokens WHERE family_id = $1";

Status insert(db::Connection& conn, const Context& ctx, const RefreshToken& t) {
  return conn
      .Exec(ctx, kInsertRefreshToken,
            {t.FamilyID, t.IdentityID, t.AppID, t.TokenHash, t.UserAgent, t.IP, t.ExpiresAt,
             t.FamilyExpiresAt})
      .status();
}

}  // namespace

Status postgresRefreshTx::DeleteFamily(const Context& ctx, const std::string& family_id) {
  return tx_.Exec(ctx, kDeleteRefreshFamily, {family_id}).status();
}

Status postgresRefreshTx::Insert(const Context& ctx, const RefreshToken& token) {
  return insert(tx_, ctx, token);
}

Status postgresRefreshTx::MarkUsed(const Context& ctx, const std::string& id, TimePoint used_at) {
  return tx_.Exec(ctx, kMarkRefreshTokenUsed, {id, used_at}).status();
}

Status postgresRefreshTokenStore::Create(const Context& ctx, const RefreshToken& token) {
  return insert(conn_, ctx, token);
}

Result<int64_t> postgresRefreshTokenStore::DeleteExpired(const Context& ctx, TimePoint now) {
  Result<db::Result> res = conn_.Exec(ctx, kDeleteExpiredRefreshTokens, {now});
  if (!res) return res.status();
  return res->RowsAffected();
}

Status postgresRefreshTokenStore::Transact(const Context& ctx, const std::string& token_hash,
                                           const TxFn& fn) {
  Result<std::unique_ptr<db::Connection>> begun = conn_.Begin(ctx);
  if (!begun) return begun.status();
  db::Connection& tx = **begun;

  // The row starts filled so Scan has a target, and is emptied when no row matches; the callback
  // then gets nullopt, not an error.
  std::optional<RefreshToken> row(std::in_place);
  RefreshToken& t = *row;
  Status st = tx.QueryRow(ctx, kSelectRefreshTokenForUpdate, {token_hash})
                  .Scan(t.ID, t.FamilyID, t.IdentityID, t.AppID, t.TokenHash, t.UserAgent, t.IP,
                        t.UsedAt, t.ExpiresAt, t.FamilyExpiresAt, t.CreatedAt);
  if (!st.ok()) {
    // Any other error closes the transaction and returns before the callback runs.
    if (!Is(st, db::ErrNoRows)) {
      tx.Close();
      return st;
    }
    row.reset();
  }
  // Bound to tx, so the callback's writes share the transaction that holds the row lock.
  postgresRefreshTx writes(tx);
  Status result = fn(writes, row);
  // Commit whatever the callback wrote, also when it failed: a family deleted before a
  // rejection, or a token marked used before a later failure, must stay so.
  tx.Close();
  return result;
}

}  // namespace velmo::auth
