// The email-token store over PostgreSQL.
#pragma once

#include "email/store.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::email {

// Stateless; safe for concurrent use when `conn` is (the pool is). Writes no log lines.
class postgresStore final : public Store {
 public:
  // `conn` must outlive the store.
  explicit postgresStore(db::Connection& conn) : conn_(conn) {}

  Status Create(const Context& ctx, const Token& token) override;
  Result<Token> Consume(const Context& ctx, std::string_view token_hash, Purpose purpose,
                        TimePoint now) override;
  Result<int64_t> DeleteSpent(const Context& ctx, TimePoint cutoff, int64_t limit) override;
  Status EndOpen(const Context& ctx, std::string_view identity_id, Purpose purpose,
                 TimePoint now) override;

 private:
  db::Connection& conn_;
};

}  // namespace velmo::email
