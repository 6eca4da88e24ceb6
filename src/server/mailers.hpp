// The two ways mail leaves the process: over SMTP through the sender, or, when no SMTP host is
// configured, into the log.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "email/email.hpp"
#include "servicekit/ratelimit/ratelimit.hpp"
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

// email::Mailer in front of another that sends to one recipient only as often as `buckets`
// allows (keyed by the address in lower case). A message past the limit is dropped with an info
// line "Mail suppressed by the per-address limit" (without the address) and Send still succeeds,
// so the request that caused it is answered exactly as usual. Everything given must outlive the
// mailer. Safe for concurrent use.
class throttledMailer final : public email::Mailer {
 public:
  throttledMailer(email::Mailer& next, ratelimit::BucketStore& buckets, const Clock& clock)
      : next_(next), buckets_(buckets), clock_(clock) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;

 private:
  email::Mailer& next_;
  ratelimit::BucketStore& buckets_;
  const Clock& clock_;
};

}  // namespace velmo::server_main
