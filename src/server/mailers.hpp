// The two ways mail leaves the process: over SMTP through the sender, or, when no SMTP host is
// configured, into the log.
#pragma once

#include <string>
#include <string_view>

#include "email/email.hpp"
#include "servicekit/sender/sender.hpp"

namespace velmo::server_main {

// email::Mailer over an SMTP sender: the body is the message text, the recipient and the subject
// its properties. Returns the sender's error unchanged. Safe for concurrent use.
class smtpMailer final : public email::Mailer {
 public:
  // `sender` must outlive the mailer.
  explicit smtpMailer(sender::Sender& sender) : sender_(sender) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;

 private:
  sender::Sender& sender_;
};

// email::Mailer that writes the message as one info line on the context's logger instead of
// sending it. The values of "token=" in the body are masked: an emailed token is a credential
// and never goes into a log. Never fails. Safe for concurrent use.
class logMailer final : public email::Mailer {
 public:
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;
};

// `text` with every run of base64url characters that follows "token=" replaced by "[redacted]".
std::string redactTokens(std::string_view text);

}  // namespace velmo::server_main
