// The refresh_tokens table over PostgreSQL.
#pragma once

#include "auth/refresh.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::auth {

// The writes of one rotation, on the transaction that holds the row lock.
class postgresRefreshTx final : public RefreshTx {
 public:
  explicit postgresRefreshTx(db::Connection& tx) : tx_(tx) {}
  Status DeleteFamily(const Context& ctx, const std::string& family_id) override;
  Status Insert(const Context& ctx, const RefreshToken& token) override;
  Status MarkUsed(const Context& ctx, const std::string& id, TimePoint used_at) override;

 private:
  db::Connection& tx_;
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
