#include "email/service.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "email/messages.hpp"

namespace velmo::email {
namespace {

// 32 bytes give 43 base64url characters.
constexpr size_t kTokenBytes = 32;

}  // namespace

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
  return mailer_.Send(ctx, email, m.Subject, m.Body);
}

Result<TokenOwner> Service::Verify(const Context& ctx, std::string_view token) {
  return consume(ctx, Purpose::Verification, token);
}

Result<TokenOwner> Service::ConsumeReset(const Context& ctx, std::string_view token) {
  return consume(ctx, Purpose::Reset, token);
}

Status Service::EndResetLinks(const Context& ctx, std::string_view identity_id) {
  return store_.EndOpen(ctx, identity_id, Purpose::Reset, clock_.Now());
}

Status Service::issue(const Context& ctx, Purpose purpose, std::string_view realm_id,
                      std::string_view identity_id, std::string_view email,
                      std::string_view app_name) {
  // RandomBytes ends the process if the random source fails: no token is ever made without it.
  std::string plaintext = Base64URLEncode(RandomBytes(kTokenBytes));
  TimePoint now = clock_.Now();
  const bool reset = purpose == Purpose::Reset;
  Token token{
      .TokenHash = HashToken(plaintext),
      .RealmID = std::string(realm_id),
      .IdentityID = std::string(identity_id),
      .Purpose = purpose,
      .UsedAt = std::nullopt,
      .ExpiresAt = now + std::chrono::duration_cast<TimePoint::duration>(
                             reset ? reset_lifetime_ : verification_lifetime_),
      .CreatedAt = now,
  };
  std::string link =
      base_url_ + (reset ? "/reset-password?token=" : "/verify-email?token=") + plaintext;
  detail::message m =
      reset ? detail::renderReset(app_name, link) : detail::renderVerification(app_name, link);
  const auto write = [&](Store& store, Mailer& mailer) -> Status {
    if (Status s = store.Create(ctx, token); !s.ok()) return s;
    return mailer.Send(ctx, email, m.Subject, m.Body);
  };
  if (tx_ != nullptr) return tx_->Run(ctx, write);
  return write(store_, mailer_);
}

Result<TokenOwner> Service::consume(const Context& ctx, Purpose purpose, std::string_view token) {
  Result<Token> consumed = store_.Consume(ctx, HashToken(token), purpose, clock_.Now());
  if (!consumed.ok()) return consumed.status();
  return TokenOwner{consumed->RealmID, consumed->IdentityID};
}

}  // namespace velmo::email
