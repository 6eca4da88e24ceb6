// The API-key store over PostgreSQL.
#pragma once

#include <memory>

#include "registry/key_store.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::registry {

// Stateless; safe for concurrent use when `conn` is (the pool is). Writes no log lines.
class postgresAPIKeyStore final : public APIKeyStore {
 public:
  explicit postgresAPIKeyStore(db::Connection& conn) : conn_(conn) {}

  Status Insert(const Context& ctx, const APIKey& key, std::string_view hash) override;
  Result<int64_t> CountByApp(const Context& ctx, std::string_view app_id) override;
  Result<std::vector<APIKey>> ListByApp(const Context& ctx, std::string_view app_id) override;
  Result<bool> DeleteKey(const Context& ctx, std::string_view app_id,
                         std::string_view key_id) override;
  Result<KeyOwner> ResolveByHash(const Context& ctx, std::string_view hash) override;
  Status WithAppLocked(const Context& ctx, std::string_view app_id,
                       const std::function<Status(APIKeyStore&)>& fn) override;

 private:
  // Bound to a transaction that WithAppLocked began: Insert then commits it.
  postgresAPIKeyStore(db::Connection& tx, bool commit_on_insert)
      : conn_(tx), commit_on_insert_(commit_on_insert) {}

  db::Connection& conn_;
  bool commit_on_insert_ = false;
};

// The store over `conn`, which must outlive it.
std::unique_ptr<APIKeyStore> NewPostgresAPIKeyStore(db::Connection& conn);

}  // namespace velmo::registry
