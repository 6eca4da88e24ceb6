/*
 * Turns a request for an emailed link into a random token whose SHA-256 hash is stored and whose
 * plaintext only travels in the mailed URL. It turns a presented token back into its owner by
 * hashing it again and asking the store to consume the match. SendVerification and SendReset both
 * go through issue, which builds the link with newLink and then writes the token before sending
 * the mail, inside tx_ when UseTransaction set one. Verify and ConsumeReset share consume. On
 * copies the configuration onto another store and mailer with tx_ left null, so the copy writes
 * directly through them.
 */
#include "email/service.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "email/messages.hpp"

namespace velmo::email {
namespace {

// 32 bytes give 43 base64url characters.
constexpr size_t kTokenBytes = 32;

}  // namespace

// The token is hashed and encoded the same way it was made, so the lookup key is deterministic:
// consume recomputes it from whatever text arrives, and the 32 digest bytes give 43 characters,
// like the token itself.
std::string HashToken(std::string_view token) { return Base64URLEncode(SHA256(token)); }

Service::Service(Store& store, Mailer& mailer, std::string base_url,
                 std::chrono::nanoseconds verification_lifetime,
                 std::chrono::nanoseconds reset_lifetime, const Clock& clock)
    : store_(store),
      mailer_(mailer),
      base_url_(std::move(base_url)),
      verification_lifetime_(verification_lifetime),
      reset_lifetime_(reset_lifetime),
      clock_(clock) {}

Status Service::SendVerification(const Context& ctx, std::string_view realm_id,
                                 std::string_view identity_id, std::string_view email,
                                 std::string_view app_name) {
  // Verification and reset differ only in the Purpose passed on; newLink picks the lifetime, the
  // path and the message from it.
  return issue(ctx, Purpose::Verification, realm_id, identity_id, email, app_name);
}

Status Service::SendReset(const Context& ctx, std::string_view realm_id,
                          std::string_view identity_id, std::string_view email,
                          std::string_view app_name) {
  return issue(ctx, Purpose::Reset, realm_id, identity_id, email, app_name);
}

Status Service::SendAccountExists(const Context& ctx, std::string_view email,
                                  std::string_view app_name) {
  detail::message m = detail::renderAccountExists(app_name);
  // Goes straight to mailer_ and never through tx_, since there is no token to keep in step with
  // this mail.
  return mailer_.Send(ctx, email, m.subject, m.body);
}

Result<TokenOwner> Service::Verify(const Context& ctx, std::string_view token) {
  return consume(ctx, Purpose::Verification, token);
}

Result<TokenOwner> Service::ConsumeReset(const Context& ctx, std::string_view token) {
  return consume(ctx, Purpose::Reset, token);
}

Status Service::EndResetLinks(const Context& ctx, std::string_view identity_id) {
  // The current clock time becomes the used_at of every token this ends.
  return store_.EndOpen(ctx, identity_id, Purpose::Reset, clock_.Now());
}

Service Service::On(Store& store, Mailer& mailer) const {
  // tx_ is not passed on, so the copy writes straight through the given store and mailer and
  // leaves committing to the caller's transaction.
  return Service(store, mailer, base_url_, verification_lifetime_, reset_lifetime_, clock_);
}

Service::link Service::newLink(Purpose purpose, std::string_view realm_id,
                               std::string_view identity_id, std::string_view app_name) const {
  // RandomBytes ends the process if the random source fails: no token is ever made without it.
  std::string plaintext = Base64URLEncode(RandomBytes(kTokenBytes));
  // One clock reading gives both created_at and the base of the expiry, so with a one-hour reset
  // lifetime expires_at is exactly created_at plus one hour.
  TimePoint now = clock_.Now();
  const bool reset = purpose == Purpose::Reset;
  Token token{
      .token_hash = HashToken(plaintext),
      .realm_id = std::string(realm_id),
      .identity_id = std::string(identity_id),
      .purpose = purpose,
      .used_at = std::nullopt,
      .expires_at = now + std::chrono::duration_cast<TimePoint::duration>(
                              reset ? reset_lifetime_ : verification_lifetime_),
      .created_at = now,
  };
  // base_url_ is joined as given, so a base ending in a slash yields a double slash before the
  // path.
  std::string url =
      base_url_ + (reset ? "/reset-password?token=" : "/verify-email?token=") + plaintext;
  detail::message m =
      reset ? detail::renderReset(app_name, url) : detail::renderVerification(app_name, url);
  return link{std::move(token), std::move(m.subject), std::move(m.body)};
}

Status Service::issue(const Context& ctx, Purpose purpose, std::string_view realm_id,
                      std::string_view identity_id, std::string_view email,
                      std::string_view app_name) {
  // The token is made before any write; the lambda captures it and the arguments by reference,
  // which stay valid because Run or write is called before issue returns.
  const link l = newLink(purpose, realm_id, identity_id, app_name);
  const auto write = [&](Store& store, Mailer& mailer) -> Status {
    // The token is stored before the mail is sent: a store failure returns here and no mail goes
    // out, while a mail failure without a transaction leaves the stored row in place.
    VELMO_RETURN_IF_ERROR(store.Create(ctx, l.token));
    return mailer.Send(ctx, email, l.subject, l.body);
  };
  // With a transaction, Run commits both writes or neither; without one, write runs on the
  // service's own store and mailer.
  if (tx_ != nullptr) return tx_->Run(ctx, write);
  return write(store_, mailer_);
}

Status Service::SendNoReset(const Context& ctx, std::string_view email, std::string_view app_name) {
  // The link is made and dropped, and the transaction writes as much and commits as durably as
  // one that stores it: an address without an account is answered after the same work as one
  // with an account, so the answer's time tells nothing.
  const link l = newLink(Purpose::Reset, "", "", app_name);
  // Without a transaction nothing is written and success is returned at once.
  if (tx_ != nullptr) return tx_->RunEmpty(ctx, email, l.subject);
  return OkStatus();
}

Result<TokenOwner> Service::consume(const Context& ctx, Purpose purpose, std::string_view token) {
  // Any text is hashed, so malformed input reaches the store as an ordinary key that matches no
  // row; the store's error, ErrTokenInvalid or another, is returned unchanged.
  VELMO_ASSIGN_OR_RETURN(Token consumed,
                         store_.Consume(ctx, HashToken(token), purpose, clock_.Now()));
  // Only the owner is returned; the rest of the consumed row is dropped.
  return TokenOwner{consumed.realm_id, consumed.identity_id};
}

}  // namespace velmo::email
