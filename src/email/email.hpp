// Package email: proving control of an email address. Single-use random tokens are emailed inside
// links (address verification, password reset); only their SHA-256 hashes are stored. The package
// also renders the three messages it sends (verification, reset, account-exists advisory) and
// declares the Mailer they leave through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::email {

// What a token was issued for; a token only works for its own purpose.
enum class Purpose { Verification, Reset };

// "verification" or "reset", as stored in the purpose column.
std::string_view PurposeText(Purpose purpose);

// One row of the email_tokens table.
struct Token {
  std::string token_hash;  // base64url SHA-256 of the plaintext; the plaintext is never stored
  std::string realm_id;
  std::string identity_id;
  email::Purpose purpose = email::Purpose::Verification;
  std::optional<TimePoint> used_at;  // set once, when the token is consumed
  TimePoint expires_at;
  TimePoint created_at;
};

// Where messages leave the process (SMTP, or the log when no SMTP server is configured).
class Mailer {
 public:
  virtual ~Mailer() = default;
  // Sends one plain-text message to `to`. Returns the delivery's failure, if any; there is no
  // retry. Safe for concurrent use.
  virtual Status Send(const Context& ctx, std::string_view to, std::string_view subject,
                      std::string_view body) = 0;
};

}  // namespace velmo::email
