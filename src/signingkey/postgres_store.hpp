// The key rings in PostgreSQL's signing_key table.
#pragma once

#include "servicekit/db/connection.hpp"
#include "signingkey/store.hpp"

namespace velmo::signingkey {

class postgresStore final : public Store {
 public:
  // `conn` is the pool; it must outlive the store.
  explicit postgresStore(db::Connection& conn) : conn_(conn) {}

  Result<std::vector<StoredKey>> List(const Context& ctx) override;
  Result<bool> InsertCurrent(const Context& ctx, const StoredKey& key) override;
  Status InsertStaged(const Context& ctx, const StoredKey& key) override;
  Result<int64_t> Advance(const Context& ctx, TimePoint now, TimePoint promote_created_before,
                          TimePoint remove_retired_before) override;

 private:
  db::Connection& conn_;
};

}  // namespace velmo::signingkey
