// A signing_key table in memory with the PostgreSQL store's rules, for tests that need a store
// without a database; it can be told to fail.
#pragma once

#include <algorithm>
#include <mutex>
#include <tuple>
#include <vector>

#include "signingkey/errors.hpp"
#include "signingkey/store.hpp"

namespace velmo::signingkey {

class memoryStore final : public Store {
 public:
  Result<std::vector<StoredKey>> List(const Context&) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    std::vector<StoredKey> out = rows_;
    std::stable_sort(out.begin(), out.end(), [](const StoredKey& a, const StoredKey& b) {
      return std::tie(a.key_ring, a.created) < std::tie(b.key_ring, b.created);
    });
    return out;
  }
  Result<bool> InsertCurrent(const Context&, const StoredKey& key) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    if (find(key.key_ring, State::kCurrent) != nullptr) return false;
    StoredKey k = key;
    k.key_state = State::kCurrent;
    k.promoted = k.created;
    rows_.push_back(std::move(k));
    return true;
  }
  Status InsertStaged(const Context&, const StoredKey& key) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    if (find(key.key_ring, State::kStaged) != nullptr) return ErrAlreadyStaged;
    StoredKey k = key;
    k.key_state = State::kStaged;
    rows_.push_back(std::move(k));
    return OkStatus();
  }
  Result<int64_t> Advance(const Context&, TimePoint now, TimePoint promote_created_before,
                          TimePoint remove_retired_before) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    int64_t changed = 0;
    for (Ring ring : {Ring::kAccess, Ring::kWebhook}) {
      StoredKey* staged = find(ring, State::kStaged);
      if (staged == nullptr || staged->created > promote_created_before) continue;
      if (StoredKey* current = find(ring, State::kCurrent)) {
        current->key_state = State::kRetired;
        current->retired = now;
        ++changed;
      }
      staged->key_state = State::kCurrent;
      staged->promoted = now;
      ++changed;
    }
    std::erase_if(rows_, [&](const StoredKey& k) {
      return k.key_state == State::kRetired && k.retired && *k.retired <= remove_retired_before;
    });
    return changed;
  }

  // Every later call fails with `s` (OkStatus() heals).
  void FailWith(Status s) {
    std::lock_guard lock(mu_);
    fail_ = std::move(s);
  }
  // Direct access to the rows, as a second writer would have it.
  std::vector<StoredKey>& Rows() { return rows_; }

 private:
  StoredKey* find(Ring ring, State state) {
    for (StoredKey& k : rows_) {
      if (k.key_ring == ring && k.key_state == state) return &k;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::vector<StoredKey> rows_;  // guarded by mu_
  Status fail_ = OkStatus();     // guarded by mu_
};

}  // namespace velmo::signingkey
