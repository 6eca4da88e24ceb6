// The failed-password lockout: attempts are counted per key (client address, realm, email) when
// they start, and a key with too many failures is locked for a while. The counts live behind
// AttemptStore, so the table can be held in this process (NewMemoryAttemptStore) or in
// PostgreSQL (NewPostgresAttemptStore), where every server on the database counts together.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "credentials/errors.hpp"

namespace velmo::credentials {

// How often the lockout's clean-up removes quiet keys.
inline constexpr std::chrono::minutes kLockoutCleanupInterval{5};
// The longest email address a key is made for; longer ones are refused without being tracked.
inline constexpr size_t kLockoutMaxEmailBytes = 254;

// A fixed-size digest of (client address, realm, email): the table's memory does not depend on
// what the client sends, and the table holds no address or email in clear.
using LockoutKey = std::array<unsigned char, 16>;

// What Reserve decides.
enum class AttemptVerdict {
  kReserved,  // go ahead; call Finish exactly once
  kLocked,    // the key is locked
  kBusy,      // every attempt the key has left is already in progress
};

// The attempt counts per key with the policy (failures allowed, lockout length) they were built
// with. Implementations are safe for concurrent use.
class AttemptStore {
 public:
  virtual ~AttemptStore() = default;
  // Reserves one password check for `key` at `now`: refused while the key is locked, and while
  // the checks in progress already cover every failure the key has left before it locks (one at
  // a time once a lock has lapsed). A reservation keeps the key's entry alive. Fails only with
  // the store's own errors (a shared store's database errors); nothing is reserved then.
  virtual Result<AttemptVerdict> Reserve(const Context& ctx, const LockoutKey& key,
                                         TimePoint now) = 0;
  // Ends a reserved check. A failure counts against the key; returns true when it locked the key.
  // A success leaves the count as it was. Fails only with the store's own errors.
  virtual Result<bool> Finish(const Context& ctx, const LockoutKey& key, bool failed,
                              TimePoint now) = 0;
  // Removes every key quiet for strictly longer than the lockout length. Safe to run on several
  // servers over one shared store at once.
  virtual Status Cleanup(const Context& ctx, TimePoint now) = 0;
};

// The table in this process's memory: at most `capacity` keys (at least 1). When full, a new key
// evicts the least recently used key that is not locked, or, when every key is locked, the one
// locked longest ago.
std::unique_ptr<AttemptStore> NewMemoryAttemptStore(int64_t allowed_failures,
                                                    std::chrono::nanoseconds lockout_duration,
                                                    size_t capacity);

// The lockout over a store. Safe for concurrent use.
class Lockout {
 public:
  // One reserved password check. Counts as a failure unless Succeeded() is called before it is
  // destroyed, so a check that ends by an early return or an error is never free.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt();
    // The password was right: nothing is counted.
    void Succeeded();
    // The password was never looked at (the check could not start): nothing is counted.
    void NotChecked();

   private:
    friend class Lockout;
    Attempt(Lockout* owner, const LockoutKey& key) : owner_(owner), key_(key) {}
    Lockout* owner_;  // null once finished or moved from
    LockoutKey key_;
  };

  // `store` and `clock` must outlive the lockout. With a positive `cleanup_interval` a background
  // thread cleans the store at that interval (first after one interval) until the lockout is
  // destroyed.
  Lockout(AttemptStore& store, const Clock& clock,
          std::chrono::nanoseconds cleanup_interval = kLockoutCleanupInterval);
  ~Lockout();
  Lockout(const Lockout&) = delete;
  Lockout& operator=(const Lockout&) = delete;

  // Reserves one password check for `email` in `realm_id` tried from `client_address`. Fails with
  // ErrLockedOut while the key is locked or all its remaining attempts are in progress, with
  // ErrUnauthorized, before anything is tracked, when `realm_id` is not a UUID or `email` is
  // longer than kLockoutMaxEmailBytes, and with the store's error when the store fails. The
  // attempt's end is recorded whatever becomes of `ctx`.
  Result<Attempt> Begin(const Context& ctx, std::string_view client_address,
                        std::string_view realm_id, std::string_view email);

 private:
  void finish(const LockoutKey& key, bool failed);

  AttemptStore& store_;
  const Clock& clock_;
  // Declared last: started once everything it reads exists, stopped and joined first.
  std::jthread cleaner_;
};

}  // namespace velmo::credentials
