/*
 * Implements the API-key store as parameterised SQL over a db::Connection, one statement per call.
 * Where one row is expected, a missing row becomes ErrNotFound, and every other error is passed
 * through. WithAppLocked begins a transaction, locks the app row and hands the callback a second
 * store bound to that transaction, whose Insert also commits. That serialises count-then-insert
 * per app; if the callback returns without that Insert, the dropped handle rolls everything back.
 */
#include "registry/postgres_key_store.hpp"

#include <utility>

#include "registry/errors.hpp"

namespace velmo::registry {
namespace {

// created_at is bound from the caller's APIKey, not taken from the database clock.
constexpr std::string_view kInsertKey =
    "INSERT INTO api_key (id, app_id, hash, label, created_at) VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kCountKeys = "SELECT count(*) FROM api_key WHERE app_id = $1";
// The id tie-break gives keys made in the same instant a stable order.
constexpr std::string_view kListKeys =
    "SELECT id, app_id, label, created_at FROM api_key WHERE app_id = $1 ORDER BY created_at, id";
constexpr std::string_view kDeleteKey = "DELETE FROM api_key WHERE id = $1 AND app_id = $2";
// A public client cannot keep a secret, so whatever key it was given proves nothing.
constexpr std::string_view kResolveKey =
    "SELECT app.id, app.realm_id FROM api_key JOIN app ON app.id = api_key.app_id "
    "WHERE api_key.hash = $1 AND app.client_type = 'confidential'";
// NO KEY UPDATE: serialises key creations for one app without blocking the foreign-key checks
// of rows that merely reference the app.
constexpr std::string_view kLockApp = "SELECT id FROM app WHERE id = $1 FOR NO KEY UPDATE";

}  // namespace

std::unique_ptr<APIKeyStore> NewPostgresAPIKeyStore(db::Connection& conn) {
  return std::make_unique<postgresAPIKeyStore>(conn);
}

Status postgresAPIKeyStore::Insert(const Context& ctx, const APIKey& key, std::string_view hash) {
  // Only the store built inside WithAppLocked sets this, so the insert and the commit go in one
  // call and a failed commit becomes this Insert's error.
  if (commit_on_insert_) {
    const db::Statement writes[] = {
        {kInsertKey, {key.id, key.app_id, hash, key.label, key.created_at}},
    };
    return conn_.ExecThenCommit(ctx, writes);
  }
  auto r = conn_.Exec(ctx, kInsertKey, {key.id, key.app_id, hash, key.label, key.created_at});
  return r.ok() ? OkStatus() : r.status();
}

Result<int64_t> postgresAPIKeyStore::CountByApp(const Context& ctx, std::string_view app_id) {
  return db::ScanInt64(conn_.QueryRow(ctx, kCountKeys, {app_id}));
}

Result<std::vector<APIKey>> postgresAPIKeyStore::ListByApp(const Context& ctx,
                                                           std::string_view app_id) {
  return db::CollectRows<APIKey>(conn_.Query(ctx, kListKeys, {app_id}),
                                 [](db::Rows& rows, APIKey& key) {
                                   return rows.Scan(key.id, key.app_id, key.label, key.created_at);
                                 });
}

Result<bool> postgresAPIKeyStore::DeleteKey(const Context& ctx, std::string_view app_id,
                                            std::string_view key_id) {
  VELMO_ASSIGN_OR_RETURN(auto r, conn_.Exec(ctx, kDeleteKey, {key_id, app_id}));
  // Zero rows means the id is unknown or belongs to another app; both give false, not an error.
  return r.RowsAffected() > 0;
}

Result<KeyOwner> postgresAPIKeyStore::ResolveByHash(const Context& ctx, std::string_view hash) {
  KeyOwner owner;
  if (Status s = conn_.QueryRow(ctx, kResolveKey, {hash}).Scan(owner.app_id, owner.realm_id);
      !s.ok()) {
    // Covers both an unknown hash and a key of a public client, which the join's client_type
    // filter drops.
    if (Is(s, db::ErrNoRows)) return ErrNotFound;
    return s;
  }
  return owner;
}

Status postgresAPIKeyStore::WithAppLocked(const Context& ctx, std::string_view app_id,
                                          const std::function<Status(APIKeyStore&)>& fn) {
  auto tx = conn_.Begin(ctx);
  if (!tx.ok()) return tx.status();
  // Leaving without the committing Insert destroys the handle unclosed, which rolls back.
  std::string locked;
  if (Status s = (*tx)->QueryRow(ctx, kLockApp, {app_id}).Scan(locked); !s.ok()) {
    if (Is(s, db::ErrNoRows)) return ErrNotFound;
    return s;
  }
  // The inner store refers to the transaction owned by tx, which ends when this method returns, so
  // it is only usable inside fn.
  postgresAPIKeyStore inside(**tx, /*commit_on_insert=*/true);
  return fn(inside);
}

}  // namespace velmo::registry
