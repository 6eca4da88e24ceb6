// How mail leaves the process: every message is queued in the mail outbox by the request that
// wants it, and the outbox's workers hand it over SMTP through the sender or, when no SMTP host
// is configured, into the log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "email/email.hpp"
#include "email/service.hpp"
#include "mail/outbox.hpp"
#include "servicekit/ratelimit/ratelimit.hpp"
#include "servicekit/sender/sender.hpp"

namespace velmo::app {

// email::Mailer that queues the message in the outbox; the request goes on at once. Safe for
// concurrent use.
class queuedMailer final : public email::Mailer {
 public:
  // `outbox` must outlive the mailer.
  explicit queuedMailer(mail::Outbox& outbox) : outbox_(outbox) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;

 private:
  mail::Outbox& outbox_;
};

// mail::Transport over an SMTP sender: the body is the message text, the recipient and the
// subject its properties. The sender's error is returned as it is, except that a refusal for
// good (sender::ErrRejected) becomes mail::ErrPermanent. Safe for concurrent use.
class smtpMailer final : public mail::Transport {
 public:
  // `sender` must outlive the mailer.
  explicit smtpMailer(sender::Sender& sender) : sender_(sender) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;

 private:
  sender::Sender& sender_;
};

// mail::Transport that writes the whole message, links included, as one info line on the
// context's logger (which carries the queuing request's id) instead of sending it: without a
// mail server, the log is where a developer follows a verification or reset link. Start-up warns
// when it is chosen. Never fails. Safe for concurrent use.
class logMailer final : public mail::Transport {
 public:
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;
};

// email::Mailer in front of another that sends to one recipient only as often as `buckets`
// allows (keyed by the address in lower case). A message past the limit is dropped with an info
// line "Mail suppressed by the per-address limit" (without the address) and Send still succeeds,
// so the request that caused it is answered exactly as usual; when the buckets fail, Send fails
// with their error and sends nothing. Everything given must outlive the mailer. Safe for
// concurrent use.
class throttledMailer final : public email::Mailer {
 public:
  throttledMailer(email::Mailer& next, ratelimit::BucketStore& buckets, const Clock& clock)
      : next_(next), buckets_(buckets), clock_(clock) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override;
  // What Send does before it passes a message on: takes a token of `to`'s bucket and answers
  // whether the message may go (false, with the info line, past the limit), or the buckets'
  // failure.
  Result<bool> Admit(const Context& ctx, std::string_view to, std::string_view subject);

 private:
  email::Mailer& next_;
  ratelimit::BucketStore& buckets_;
  const Clock& clock_;
};

}  // namespace velmo::app
