// The authorization_codes table. Only implementations of Store read or write it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::authcode {

// One row of authorization_codes. The code itself is never stored, only its hash.
struct Code {
  std::string code_hash;
  std::string app_id;
  std::string realm_id;
  std::string identity_id;
  std::string redirect_uri;
  std::string scope;
  std::string nonce;
  std::string code_challenge;
  std::optional<TimePoint> used_at;  // empty until the code is redeemed
  TimePoint expires_at{};
  TimePoint created_at{};
};

// One statement per operation. Database errors other than the ones named are returned
// unchanged. Implementations keep no state of their own and are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;

  // Inserts `code` (every field but used_at, which a new code does not have).
  virtual Status Create(const Context& ctx, const Code& code) = 0;

  // Marks the code with this hash used at `now` and returns its row, provided it was issued to
  // `app_id` for exactly `redirect_uri` (byte equality), is unused, and expires after `now`.
  // Otherwise fails with ErrCodeInvalid and changes nothing. Of concurrent calls for one code at
  // most one succeeds.
  virtual Result<Code> Consume(const Context& ctx, std::string_view code_hash,
                               std::string_view app_id, std::string_view redirect_uri,
                               TimePoint now) = 0;

  // Deletes at most `limit` codes that expired or were used before `cutoff` and returns how many
  // it deleted. Rows that a concurrent call is deleting are skipped rather than waited for, so
  // several processes may run it at once.
  virtual Result<int64_t> DeleteSpent(const Context& ctx, TimePoint cutoff, int64_t limit) = 0;
};

}  // namespace velmo::authcode
