// The refresh_tokens table over PostgreSQL.
#pragma once

#include <deque>
#include <vector>

#include "servicekit/db/connection.hpp"
#include "session/refresh.hpp"

// The lock of a refresh-token family, taken for the rest of the transaction. Every transaction
// that adds to a family (a rotation) or deletes one (reuse detected, a session ended) takes it
// before anything else, so a delete's statement sees every successor committed before it and no
// successor is added after it. VELMO_REFRESH_FAMILY_KEY is the key of the family whose uuid
// `uuid_expr` yields; VELMO_REFRESH_FAMILY_LOCK takes the lock of such a key. Two families whose
// keys collide merely wait for each other.
#define VELMO_REFRESH_FAMILY_KEY(uuid_expr) "hashtext((" uuid_expr ")::text)"
#define VELMO_REFRESH_FAMILY_LOCK(key_expr) "pg_advisory_xact_lock(1380337990, " key_expr ")"

namespace velmo::session {

// The writes of one rotation. They are held back and sent with the commit in one round trip
// once the callback has decided (Commit), so each operation succeeds at once and a write's
// failure is what Commit returns. Not thread-safe; one per Transact.
class postgresRefreshTx final : public RefreshTx {
 public:
  Status DeleteFamily(const Context& ctx, const std::string& family_id) override;
  Status Insert(const Context& ctx, const RefreshToken& token) override;
  Status MarkUsed(const Context& ctx, const std::string& id, TimePoint used_at) override;

  // Runs the held-back writes in order and commits, on `tx` (the transaction holding the row
  // lock). With nothing to write it simply closes `tx`.
  Status Commit(const Context& ctx, db::Connection& tx);

 private:
  std::deque<RefreshToken> values_;  // what the statements' parameters refer to
  std::vector<db::Statement> writes_;
};

// Transact takes the family's lock (VELMO_REFRESH_FAMILY_LOCK) before it locks the presented
// row, so rotations and deletions of one family run one after the other. Safe for concurrent use.
class postgresRefreshTokenStore final : public RefreshTokenStore {
 public:
  // `conn` is the pool; it must outlive the store.
  explicit postgresRefreshTokenStore(db::Connection& conn) : conn_(conn) {}
  Status Create(const Context& ctx, const RefreshToken& token) override;
  Result<int64_t> DeleteExpired(const Context& ctx, TimePoint now) override;
  Status Transact(const Context& ctx, const std::string& token_hash, const TxFn& fn) override;

 private:
  db::Connection& conn_;
};

}  // namespace velmo::session
