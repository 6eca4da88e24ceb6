/*
 * Maps the authorization-code store onto three SQL statements: an insert, a conditional update
 * that spends a code, and a bounded delete of spent rows. Consume turns the update's empty result
 * into ErrCodeInvalid, so a code that is unknown, used, expired or bound to another app or
 * redirect URI looks the same to the caller. Other database errors pass through unchanged.
 * DeleteSpent reports the affected row count.
 */
#include "authcode/postgres_store.hpp"

#include "authcode/errors.hpp"

namespace velmo::authcode {
namespace {

// The parameter order must match the list in Create, with $9 as expires_at and $10 as created_at;
// used_at is not set here.
constexpr std::string_view kInsertCode =
    "INSERT INTO authorization_codes (code_hash, app_id, realm_id, identity_id, redirect_uri, "
    "scope, nonce, code_challenge, expires_at, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// One conditional UPDATE settles single use, binding and expiry at once; the row lock it takes
// makes a concurrent second redemption re-check used_at and match nothing.
constexpr std::string_view kConsumeCode =
    "UPDATE authorization_codes SET used_at = $5 WHERE code_hash = $1 AND app_id = $2 AND "
    "redirect_uri = $3 AND used_at IS NULL AND expires_at > $4 RETURNING code_hash, app_id, "
    "realm_id, identity_id, redirect_uri, scope, nonce, code_challenge, used_at, expires_at, "
    "created_at";

// A bounded batch: the subquery picks the rows, skipping those another deleter holds.
constexpr std::string_view kDeleteSpentCodes =
    "DELETE FROM authorization_codes WHERE code_hash IN (SELECT code_hash FROM "
    "authorization_codes WHERE expires_at < $1 OR used_at < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)";

}  // namespace

std::unique_ptr<Store> NewPostgresStore(db::Connection& conn) {
  return std::make_unique<postgresStore>(conn);
}

Status postgresStore::Create(const Context& ctx, const Code& code) {
  auto r =
      conn_.Exec(ctx, kInsertCode,
                 {code.code_hash, code.app_id, code.realm_id, code.identity_id, code.redirect_uri,
                  code.scope, code.nonce, code.code_challenge, code.expires_at, code.created_at});
  return r.ok() ? OkStatus() : r.status();
}

Result<Code> postgresStore::Consume(const Context& ctx, std::string_view code_hash,
                                    std::string_view app_id, std::string_view redirect_uri,
                                    TimePoint now) {
  Code c;
  // now is bound twice, as $4 for the strict expiry check and as $5 for the used_at stamp; the
  // Scan order follows the RETURNING list.
  Status s = conn_.QueryRow(ctx, kConsumeCode, {code_hash, app_id, redirect_uri, now, now})
                 .Scan(c.code_hash, c.app_id, c.realm_id, c.identity_id, c.redirect_uri, c.scope,
                       c.nonce, c.code_challenge, c.used_at, c.expires_at, c.created_at);
  if (!s.ok()) {
    // No updated row means one of the WHERE conditions failed, and nothing was changed.
    if (Is(s, db::ErrNoRows)) return ErrCodeInvalid;
    return s;
  }
  return c;
}

Result<int64_t> postgresStore::DeleteSpent(const Context& ctx, TimePoint cutoff, int64_t limit) {
  return db::RowsAffected(conn_.Exec(ctx, kDeleteSpentCodes, {cutoff, limit}));
}

}  // namespace velmo::authcode
