// The authorization-code store over PostgreSQL.
#pragma once

#include <memory>

#include "authcode/store.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::authcode {

// Stateless; safe for concurrent use when `conn` is (the pool is). Writes no log lines.
class postgresStore final : public Store {
 public:
  explicit postgresStore(db::Connection& conn) : conn_(conn) {}

  Status Create(const Context& ctx, const Code& code) override;
  Result<Code> Consume(const Context& ctx, std::string_view code_hash, std::string_view app_id,
                       std::string_view redirect_uri, TimePoint now) override;
  Result<int64_t> DeleteSpent(const Context& ctx, TimePoint cutoff, int64_t limit) override;

 private:
  db::Connection& conn_;
};

// The store over `conn`, which must outlive it.
std::unique_ptr<Store> NewPostgresStore(db::Connection& conn);

}  // namespace velmo::authcode
