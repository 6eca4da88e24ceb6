/*
 * Implements the mail paths. smtpMailer hands the body to the SMTP sender, logMailer logs the
 * message instead, throttledMailer rate-limits by lowercased address before passing on, and
 * queuedMailer enqueues into the outbox. tokenMailTransaction runs token writes and mail
 * enqueueing in one database transaction and kicks the outbox only after commit.
 * deferredResetSender hands reset emails to a single-worker queue, so the request returns before
 * sending.
 */
#include "server/mailers.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "email/postgres_store.hpp"
#include "mail/postgres_store.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::server_main {

Status smtpMailer::Send(const Context& ctx, std::string_view to, std::string_view subject,
                        std::string_view body) {
  const std::vector<sender::MessageProperty> properties = {
      {std::string(sender::kRecipient), std::string(to)},
      {std::string(sender::kSubject), std::string(subject)},
  };
  Status s = sender_.Send(ctx, body, properties);
  // A rejection by the sender becomes mail::ErrPermanent, keeping the sender's text. Every other
  // status passes through unchanged.
  if (Is(s, sender::ErrRejected)) return Status::WithText(mail::ErrPermanent, s.text());
  return s;
}

namespace {

// Queues into the outbox table through one transaction's store.
class transactionMailer final : public email::Mailer {
 public:
  transactionMailer(mail::Outbox& outbox, mail::Store& store) : outbox_(outbox), store_(store) {}
  Status Send(const Context& ctx, std::string_view to, std::string_view subject,
              std::string_view body) override {
    // Enqueueing through the transaction's store writes the message in the same transaction as the
    // tokens, so both commit or neither does.
    return outbox_.Enqueue(ctx, to, subject, body, &store_);
  }

 private:
  mail::Outbox& outbox_;
  mail::Store& store_;
};

}  // namespace

Status tokenMailTransaction::Run(
    const Context& ctx,
    const std::function<Status(email::Store& tokens, email::Mailer& mailer)>& body) {
  Result<std::unique_ptr<db::Connection>> tx = pool_.Begin(ctx);
  if (!tx.ok()) return tx.status();
  email::postgresStore tokens(**tx);
  mail::postgresStore messages(**tx);
  transactionMailer mailer(outbox_, messages);
  std::optional<throttledMailer> throttled;
  // The throttle is optional: with no bucket store, every message goes straight to the transaction
  // mailer.
  if (buckets_ != nullptr) throttled.emplace(mailer, *buckets_, SystemClock());
  email::Mailer& gate = throttled ? static_cast<email::Mailer&>(*throttled) : mailer;
  // Returning without committing drops the handle, which rolls the transaction back.
  if (Status s = body(tokens, gate); !s.ok()) return s;
  if (Status s = (*tx)->ExecThenCommit(ctx, {}); !s.ok()) return s;
  // The kick comes only after commit, so the outbox worker is woken once the new rows are
  // committed.
  outbox_.Kick();
  return OkStatus();
}

Status deferredResetSender::SendReset(const Context& ctx, std::string_view realm_id,
                                      std::string_view identity_id, std::string_view email,
                                      std::string_view app_name) {
  std::lock_guard<std::mutex> lock(mu_);
  // The request id is copied out so the worker's log lines can carry it later.
  waiting_.push_back({logs::RequestIdFromContext(ctx), std::string(realm_id),
                      std::string(identity_id), std::string(email), std::string(app_name)});
  // kick_ stays empty until Start has run. Items queued before then wait in the deque for the
  // worker's poll.
  if (kick_) kick_();
  return OkStatus();
}

std::unique_ptr<BackgroundJob> deferredResetSender::Start(const Context& ctx) {
  std::function<void()> kick;
  // A single worker sends resets one at a time, taking them from the front of the deque in the
  // order they were queued.
  std::unique_ptr<BackgroundJob> job = StartQueueWorker(
      ctx, {.Concurrency = 1, .PerKey = 0, .Poll = std::chrono::seconds(5)},
      [this](const Context&, const std::vector<std::string>&) -> std::optional<QueueItem> {
        std::lock_guard<std::mutex> lock(mu_);
        if (waiting_.empty()) return std::nullopt;
        reset r = std::move(waiting_.front());
        waiting_.pop_front();
        return QueueItem{
            "", [this, r = std::move(r)](const Context& worker) {
              // The worker's context gets a logger and request id taken from the original request,
              // so a failure can be traced back to it.
              const Context c = logs::WithRequestId(
                  logs::WithLogger(worker, logs::Process().With({{"requestId", r.request_id}})),
                  r.request_id);
              Status s = sender_.SendReset(c, r.realm_id, r.identity_id, r.email, r.app_name);
              // The request was answered long ago, so a failure can only be logged.
              if (!s.ok()) {
                logs::FromContext(c).Error(
                    "Failed to send password reset email",
                    {logs::Err(s), {"identity_id", r.identity_id}, {"realm_id", r.realm_id}});
              }
            }};
      },
      &kick);
  // kick_ is set under mu_ because SendReset reads it under the same lock from request threads.
  std::lock_guard<std::mutex> lock(mu_);
  kick_ = std::move(kick);
  return job;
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
  std::string key(to);
  // Lowercasing byte by byte makes addresses that differ only in ASCII case share one bucket.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Result<std::chrono::nanoseconds> wait = buckets_.Take(ctx, key, clock_.Now());
  // An error from the bucket store fails the send rather than letting the mail through.
  if (!wait) return wait.status();
  // Any nonzero wait means the address is over its limit. The message is dropped but Send reports
  // success, so callers cannot tell it was suppressed.
  if (*wait != std::chrono::nanoseconds::zero()) {
    logs::FromContext(ctx).Info("Mail suppressed by the per-address limit", {{"subject", subject}});
    return OkStatus();
  }
  return next_.Send(ctx, to, subject, body);
}

}  // namespace velmo::server_main
