// The refresh_tokens table over PostgreSQL.
#pragma once

#include <deque>
#include <vector>

#include "auth/refresh.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::auth {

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

}  // namespace velmo::auth
