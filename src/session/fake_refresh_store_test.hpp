// An in-memory RefreshTokenStore for handler tests, with failures on demand.
#pragma once

#include <map>
#include <mutex>

#include "base/encoding.hpp"
#include "session/refresh.hpp"

namespace velmo::session::testing {

inline constexpr Error ErrInjected{"injected failure"};

class FakeRefreshStore final : public RefreshTokenStore {
 public:
  Status Create(const Context&, const RefreshToken& token) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!fail_create.ok()) return fail_create;
    put(token);
    return OkStatus();
  }
  Result<int64_t> DeleteExpired(const Context&, TimePoint now) override {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int64_t>(std::erase_if(rows, [&](const auto& kv) {
      return kv.second.expires_at < now || kv.second.family_expires_at < now;
    }));
  }
  Status Transact(const Context&, const std::string& token_hash, const TxFn& fn) override {
    std::lock_guard<std::mutex> lock(mu);
    if (!fail_transact.ok()) return fail_transact;
    std::optional<RefreshToken> row;
    if (auto it = rows.find(token_hash); it != rows.end()) row = it->second;
    // Every identity here is an enabled console account; what the real lookup reads about the
    // identity is tested against PostgreSQL.
    if (row) row->console_account = true;
    Tx tx(*this);
    return fn(tx, row);
  }

  // Rows by token hash. Guarded by mu while the store is in use from several threads.
  std::mutex mu;
  std::map<std::string, RefreshToken> rows;
  Status fail_create;
  Status fail_transact;

 private:
  void put(RefreshToken t) {
    t.id = NewUUID();
    rows[t.token_hash] = std::move(t);
  }
  class Tx final : public RefreshTx {
   public:
    explicit Tx(FakeRefreshStore& s) : s_(s) {}
    Status DeleteFamily(const Context&, const std::string& family_id) override {
      std::erase_if(s_.rows, [&](const auto& kv) { return kv.second.family_id == family_id; });
      return OkStatus();
    }
    Status Insert(const Context&, const RefreshToken& token) override {
      s_.put(token);
      return OkStatus();
    }
    Status MarkUsed(const Context&, const std::string& id, TimePoint used_at) override {
      for (auto& [hash, row] : s_.rows) {
        if (row.id == id) row.used_at = used_at;
      }
      return OkStatus();
    }

   private:
    FakeRefreshStore& s_;
  };
};

}  // namespace velmo::session::testing
