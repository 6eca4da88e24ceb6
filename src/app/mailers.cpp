/*
 * Carries out the mailers declared in the header. smtpMailer hands the body to the sender, with
 * the recipient and subject as properties. queuedMailer only enqueues in the outbox. logMailer
 * writes an info line and succeeds. throttledMailer first calls Admit, which takes a token from
 * the recipient's bucket, and passes the message to the next mailer only when a token is granted.
 */
#include "app/mailers.hpp"

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "servicekit/logs/logger.hpp"

namespace velmo::app {

Status smtpMailer::Send(const Context& ctx, std::string_view to, std::string_view subject,
                        std::string_view body) {
  const std::vector<sender::MessageProperty> properties = {
      {std::string(sender::kRecipient), std::string(to)},
      {std::string(sender::kSubject), std::string(subject)},
  };
  Status s = sender_.Send(ctx, body, properties);
  // Only ErrRejected is translated, and its text is kept; every other status, success included,
  // goes back unchanged.
  if (Is(s, sender::ErrRejected)) return Status::WithText(mail::ErrPermanent, s.text());
  return s;
}

Status queuedMailer::Send(const Context& ctx, std::string_view to, std::string_view subject,
                          std::string_view body) {
  return outbox_.Enqueue(ctx, to, subject, body);
}

Status logMailer::Send(const Context& ctx, std::string_view to, std::string_view subject,
                       std::string_view body) {
  logs::FromContext(ctx).Info("email (SMTP not configured; logging instead of sending)",
                              {{"to", to}, {"subject", subject}, {"body", body}});
  return OkStatus();
}

Status throttledMailer::Send(const Context& ctx, std::string_view to, std::string_view subject,
                             std::string_view body) {
  VELMO_ASSIGN_OR_RETURN(bool admitted, Admit(ctx, to, subject));
  // A suppressed message still reports success.
  if (!admitted) return OkStatus();
  return next_.Send(ctx, to, subject, body);
}

Result<bool> throttledMailer::Admit(const Context& ctx, std::string_view to,
                                    std::string_view subject) {
  std::string key(to);
  // Lower-casing makes "ANN@" and "ann@" share one bucket. The cast through unsigned char keeps
  // tolower defined for bytes above 127.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  VELMO_ASSIGN_OR_RETURN(std::chrono::nanoseconds wait, buckets_.Take(ctx, key, clock_.Now()));
  // Any nonzero wait means the bucket had no token at the clock's current time.
  if (wait != std::chrono::nanoseconds::zero()) {
    logs::FromContext(ctx).Info("Mail suppressed by the per-address limit", {{"subject", subject}});
    return false;
  }
  return true;
}

}  // namespace velmo::app
