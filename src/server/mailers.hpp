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

// email::Mailer that writes the whole message, links included, as one info line on the
// context's logger instead of sending it: without a mail server, the log is where a developer
// follows a verification or reset link. Start-up warns when it is chosen. Never fails. Safe for
// concurrent use.
class logMailer final : public email::Mailer {
 public:
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;
};

}  // namespace velmo::server_main
