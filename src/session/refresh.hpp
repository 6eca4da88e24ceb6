// Refresh-token families: the opaque token format, the row that stores one token, and the store
// seams the rotation runs on. A sign-in starts a family with one token; every refresh spends the
// presented token and adds a successor to the same family. The server keeps only token hashes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::session {

// The presented refresh token gives no new session: unknown, bound elsewhere, expired, past its
// family's end, or reused after the grace window. Every other rotation error is internal.
inline constexpr Error ErrRefreshRejected{"refresh rejected"};

// One row of refresh_tokens.
struct RefreshToken {
  std::string id;                         // assigned by the database
  std::string family_id;                  // UUID text shared by the family
  std::string identity_id;                // the identity signed in
  std::optional<std::string> app_id;      // absent for console families
  std::string token_hash;                 // hashRefreshToken of the plaintext
  std::optional<std::string> user_agent;  // User-Agent at sign-in; absent when empty
  std::optional<std::string> ip;          // client address at sign-in; absent when empty
  std::optional<TimePoint> used_at;       // first time the token was spent
  TimePoint expires_at{};                 // end of this token's life
  TimePoint family_expires_at{};          // end of the family's life
  TimePoint created_at{};                 // assigned by the database
  std::string scope;                      // the sign-in's granted scope; empty: none
  // Read with the row by Transact from the identity it names (not columns of refresh_tokens).
  bool identity_disabled = false;  // the identity may not sign in
  bool console_account = false;    // the identity belongs to a Console Realm (one without owner)
};

// A new token: 32 random bytes as unpadded base64url (43 characters).
struct NewToken {
  std::string plaintext;
  std::string hash;
};

// A new plaintext and its hash. The random source aborts the process rather than fail, but the
// signature keeps the error so callers stay correct if that ever changes.
Result<NewToken> newRefreshToken();
// The stored form of a plaintext: SHA-256 of its bytes as unpadded base64url (43 characters).
std::string hashRefreshToken(std::string_view plaintext);

// The writes a rotation makes inside its transaction. Belongs to the one callback it is handed
// to; not safe to share between threads or keep after the callback returns.
class RefreshTx {
 public:
  virtual ~RefreshTx() = default;
  // Deletes every row of the family.
  virtual Status DeleteFamily(const Context& ctx, const std::string& family_id) = 0;
  // Inserts a successor row (id, used_at and created_at are ignored).
  virtual Status Insert(const Context& ctx, const RefreshToken& token) = 0;
  // Records the first use of the row.
  virtual Status MarkUsed(const Context& ctx, const std::string& id, TimePoint used_at) = 0;
};

// What the periodic clean-up needs.
class ExpiredTokenDeleter {
 public:
  virtual ~ExpiredTokenDeleter() = default;
  // Deletes every row whose token or family ended before `now`; returns the number deleted.
  // Safe to call from many threads.
  virtual Result<int64_t> DeleteExpired(const Context& ctx, TimePoint now) = 0;
};

// The refresh_tokens table. Implementations are safe for concurrent use.
class RefreshTokenStore : public ExpiredTokenDeleter {
 public:
  // Receives the transaction and the locked row, or nullopt when no row has the hash.
  using TxFn = std::function<Status(RefreshTx& tx, const std::optional<RefreshToken>& row)>;

  // Inserts the row outside any transaction (id, used_at and created_at are ignored).
  virtual Status Create(const Context& ctx, const RefreshToken& token) = 0;
  // Runs `fn` inside one transaction while the row with `token_hash` and its whole family are
  // locked (no other Transact, and no session deletion, changes the family meanwhile), and commits
  // whatever `fn` wrote, whether or not it returned an error: a family deleted before a
  // rejection must stay deleted. Returns fn's result, or the lookup's error (fn not run).
  // Concurrent calls for tokens of one family run one after the other.
  virtual Status Transact(const Context& ctx, const std::string& token_hash, const TxFn& fn) = 0;
};

}  // namespace velmo::session
