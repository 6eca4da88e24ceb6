// The email-token service: issues single-use tokens, mails their links, consumes them once, and
// sends the account-exists advisory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "email/email.hpp"
#include "email/errors.hpp"
#include "email/store.hpp"

namespace velmo::email {

// How long an emailed link works.
inline constexpr std::chrono::hours kVerificationLifetime{24};
inline constexpr std::chrono::hours kResetLifetime{1};

// Whose token was consumed.
struct TokenOwner {
  std::string realm_id;
  std::string identity_id;
};

// Consumes a verification token. Fails with ErrTokenInvalid, or a store error.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual Result<TokenOwner> Verify(const Context& ctx, std::string_view token) = 0;
};

// Consumes a password-reset token. Fails with ErrTokenInvalid, or a store error.
class ResetConsumer {
 public:
  virtual ~ResetConsumer() = default;
  virtual Result<TokenOwner> ConsumeReset(const Context& ctx, std::string_view token) = 0;
};

// Issues a password-reset token and mails its link. Fails with a store or mailer error.
class ResetSender {
 public:
  virtual ~ResetSender() = default;
  virtual Status SendReset(const Context& ctx, std::string_view realm_id,
                           std::string_view identity_id, std::string_view email,
                           std::string_view app_name) = 0;
  // For an address without an account: costs what SendReset to `email` costs (its per-address
  // mail limit included) and writes nothing, so that forgot-password takes as long whether or not
  // the address has an account. Fails with a store error.
  virtual Status SendNoReset(const Context& ctx, std::string_view email,
                             std::string_view app_name) = 0;
};

// Issues a verification token and mails its link. Fails with a store or mailer error.
class VerificationSender {
 public:
  virtual ~VerificationSender() = default;
  virtual Status SendVerification(const Context& ctx, std::string_view realm_id,
                                  std::string_view identity_id, std::string_view email,
                                  std::string_view app_name) = 0;
};

// Runs the writes of one emailed link, the token and the message that carries it, in one
// transaction: both are stored or neither is. Safe for concurrent use.
class TokenMailTransaction {
 public:
  virtual ~TokenMailTransaction() = default;
  // Calls `body` with a store and a mailer bound to a new transaction, and commits when it
  // returns ok; otherwise, or when the commit fails, nothing it wrote stays. Returns the first
  // failure.
  virtual Status Run(const Context& ctx,
                     const std::function<Status(Store& tokens, Mailer& mailer)>& body) = 0;
  // A transaction that costs what Run costs when it writes a token and a message `subject` to
  // `to` (as many statements, a commit as durable, a token of `to`'s mail limit taken) and leaves
  // nothing else behind. Returns its failure.
  virtual Status RunEmpty(const Context& ctx, std::string_view to, std::string_view subject) = 0;
};

// Ends the outstanding reset links of an identity, once its password has been set by any means:
// a link mailed before then must not set it again. Fails with a store error.
class ResetLinks {
 public:
  virtual ~ResetLinks() = default;
  // Safe to call from many threads.
  virtual Status EndResetLinks(const Context& ctx, std::string_view identity_id) = 0;
};

// Keeps no mutable state and writes no log lines (callers log what they get back): safe for
// concurrent use as long as the store and the mailer are.
class Service final : public TokenVerifier,
                      public ResetConsumer,
                      public ResetSender,
                      public ResetLinks,
                      public VerificationSender {
 public:
  // Holds references to store, mailer and clock, which must outlive it. `base_url` is the public
  // address the links start with, used exactly as given (a trailing slash stays).
  Service(Store& store, Mailer& mailer, std::string base_url,
          std::chrono::nanoseconds verification_lifetime, std::chrono::nanoseconds reset_lifetime,
          const Clock& clock);

  // From now on a link's token and its message are written through `tx`, in one transaction;
  // `tx` must outlive the service. Call before the service is shared.
  void UseTransaction(TokenMailTransaction& tx) { tx_ = &tx; }

  // The same service writing through `store` and `mailer`, which are bound to a transaction the
  // caller runs (and commits): it opens no transaction of its own. Both must outlive the copy.
  Service On(Store& store, Mailer& mailer) const;

  // Stores a new verification token and mails "<base>/verify-email?token=<token>" to `email`.
  // A store failure is returned and nothing is sent; a mailer failure is returned and the token
  // stays stored, unless a transaction is in use: then both are written or neither. Earlier
  // tokens of the identity stay valid.
  Status SendVerification(const Context& ctx, std::string_view realm_id,
                          std::string_view identity_id, std::string_view email,
                          std::string_view app_name) override;
  // The same for a reset token and "<base>/reset-password?token=<token>".
  Status SendReset(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                   std::string_view email, std::string_view app_name) override;
  // Makes and renders a reset link like SendReset and runs the transaction's RunEmpty instead of
  // writing it (nothing at all without a transaction).
  Status SendNoReset(const Context& ctx, std::string_view email,
                     std::string_view app_name) override;
  // Mails the advisory for an address that already has an account. Stores nothing; returns the
  // mailer's failure.
  Status SendAccountExists(const Context& ctx, std::string_view email, std::string_view app_name);

  // Consumes `token` for its purpose and returns whose it was. Any text is accepted (a malformed
  // one simply matches nothing). Fails with ErrTokenInvalid or a store error.
  Result<TokenOwner> Verify(const Context& ctx, std::string_view token) override;
  Result<TokenOwner> ConsumeReset(const Context& ctx, std::string_view token) override;

  // Every open reset token of the identity is marked used now; verification tokens stay.
  Status EndResetLinks(const Context& ctx, std::string_view identity_id) override;

 private:
  // A new token of the identity and the message that carries its link.
  struct link {
    Token token;
    std::string subject, body;
  };
  link newLink(Purpose purpose, std::string_view realm_id, std::string_view identity_id,
               std::string_view app_name) const;
  Status issue(const Context& ctx, Purpose purpose, std::string_view realm_id,
               std::string_view identity_id, std::string_view email, std::string_view app_name);
  Result<TokenOwner> consume(const Context& ctx, Purpose purpose, std::string_view token);

  Store& store_;
  Mailer& mailer_;
  const std::string base_url_;
  const std::chrono::nanoseconds verification_lifetime_;
  const std::chrono::nanoseconds reset_lifetime_;
  const Clock& clock_;
  TokenMailTransaction* tx_ = nullptr;
};

// The stored form of a plaintext token: unpadded base64url of its SHA-256.
std::string HashToken(std::string_view token);

}  // namespace velmo::email
