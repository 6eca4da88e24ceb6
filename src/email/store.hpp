// The email_tokens table. Only implementations of Store read or write it.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "email/email.hpp"

namespace velmo::email {

// Used and expired tokens stay until DeleteSpent removes them. Database errors other than the
// ones named pass through unchanged. Implementations keep no state of their own and are safe for
// concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // Inserts the token (used_at is not written: a new token is open).
  virtual Status Create(const Context& ctx, const Token& token) = 0;
  // Marks the open, unexpired token with this hash and purpose as used at `now` and returns it.
  // A token whose expiry equals `now` has expired. Fails with ErrTokenInvalid when no such token
  // is open; of two concurrent calls for one token at most one succeeds.
  virtual Result<Token> Consume(const Context& ctx, std::string_view token_hash, Purpose purpose,
                                TimePoint now) = 0;
  // Deletes at most `limit` tokens that expired or were used before `cutoff` and returns how many
  // it deleted. Rows that a concurrent call is deleting are skipped rather than waited for, so
  // several processes may run it at once.
  virtual Result<int64_t> DeleteSpent(const Context& ctx, TimePoint cutoff, int64_t limit) = 0;
  // Marks every open token of the identity with this purpose as used at `now`, so none of them
  // works any more.
  virtual Status EndOpen(const Context& ctx, std::string_view identity_id, Purpose purpose,
                         TimePoint now) = 0;
};

}  // namespace velmo::email
