// The signing_key table: one row per key of a ring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::signingkey {

// The two rings: access tokens, and webhook signatures.
enum class Ring { kAccess, kWebhook };

// "access" or "webhook".
std::string_view RingName(Ring ring);
// The ring of that name; ErrUnknownRing for any other text.
Result<Ring> ParseRing(std::string_view name);

// A key's place in its ring: published ahead of use, signing, or published until the tokens it
// signed have expired.
enum class State { kStaged, kCurrent, kRetired };
std::string_view StateName(State state);

// One row.
struct StoredKey {
  Ring key_ring = Ring::kAccess;
  std::string key_id;
  State key_state = State::kStaged;
  // The private key's PEM text, or its sealed form when Sealed.
  std::string private_key;
  bool sealed = false;
  TimePoint created;
  std::optional<TimePoint> promoted;
  std::optional<TimePoint> retired;
};

// Implementations are safe for concurrent use, also by several processes on one database.
class Store {
 public:
  virtual ~Store() = default;
  // Every row, by ring, then oldest first. Database errors pass through.
  virtual Result<std::vector<StoredKey>> List(const Context& ctx) = 0;
  // Writes `key` as the ring's current key (promoted at its creation) unless the ring already
  // has one; returns whether it was written. Database errors pass through.
  virtual Result<bool> InsertCurrent(const Context& ctx, const StoredKey& key) = 0;
  // Writes `key` as the ring's staged key. Fails with ErrAlreadyStaged when the ring has one.
  virtual Status InsertStaged(const Context& ctx, const StoredKey& key) = 0;
  // In one transaction, serialised with every other Advance on the database: in each ring whose
  // staged key was created at or before `promote_created_before`, retires the current key at
  // `now` and makes the staged key current at `now`; then deletes the retired keys retired at or
  // before `remove_retired_before`. Returns the number of keys retired or promoted. Database errors
  // pass through, leaving the rows unchanged.
  virtual Result<int64_t> Advance(const Context& ctx, TimePoint now,
                                  TimePoint promote_created_before,
                                  TimePoint remove_retired_before) = 0;
};

}  // namespace velmo::signingkey
