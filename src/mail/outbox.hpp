// Package mail: the durable mail outbox. A message is written to the mail_outbox table by the
// request that wants it sent (in the caller's transaction when it passes one), and background
// workers hand it to the transport: a few at a time, retrying temporary failures with back-off
// for up to a day. A request therefore takes the same time whether it sends mail or not, and a
// slow or absent mail server holds no request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::mail {

// The transport refused the message for good (a 5xx reply): it is not tried again.
inline constexpr Error ErrPermanent{"mail: permanent failure"};

// One row of the outbox.
struct Message {
  std::string id;
  std::string to;
  std::string subject;
  // The text; emptied once the message is sent or has failed for good, so the links it carries
  // do not stay in the table.
  std::string body;
  // The request that queued it; its log lines carry it on.
  std::string request_id;
  int64_t attempts = 0;
  // For a claimed row, the end of its lease: the claim's mark, which completion checks.
  TimePoint next_attempt_at;
  std::optional<TimePoint> sent_at;
  std::optional<TimePoint> failed_at;
  std::string last_error;
  TimePoint created_at;
};

// The mail_outbox table. Implementations are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // Writes a new row. Database errors pass through.
  virtual Status Enqueue(const Context& ctx, const Message& message) = 0;
  // Writes an empty row with this id, already marked sent so that no worker ever takes it; Erase
  // deletes it again (or finds nothing, and still costs a statement). Inside a transaction the
  // two are as much writing, and as durable a commit, as queueing a message, and nobody else ever
  // sees the row: for a caller that must take as long whether or not it has a message to queue.
  // Database errors pass through.
  virtual Status WriteEmpty(const Context& ctx, const std::string& id) = 0;
  virtual Status Erase(const Context& ctx, const std::string& id) = 0;
  // Claims the pending row due longest at `now`, moving its next attempt to `lease_until` in the
  // same statement (rows locked by another claim are skipped), or nullopt when none is due.
  virtual Result<std::optional<Message>> ClaimNext(const Context& ctx, TimePoint now,
                                                   TimePoint lease_until) = 0;
  // Records the claimed message as sent at `at`; nothing when the claim no longer holds.
  virtual Status MarkSent(const Context& ctx, const Message& claimed, TimePoint at) = 0;
  // Records a failed attempt: the new count, why, and either when to try next or, with
  // `failed_at`, that it failed for good. Nothing when the claim no longer holds.
  virtual Status Reschedule(const Context& ctx, const Message& claimed, int64_t attempts,
                            TimePoint next_attempt_at, const std::string& last_error,
                            std::optional<TimePoint> failed_at) = 0;
  // The number of pending rows.
  virtual Result<int64_t> CountPending(const Context& ctx) = 0;
  // Deletes at most `limit` rows that were sent or failed for good before `cutoff`, skipping rows
  // another statement holds locked. Returns how many went.
  virtual Result<int64_t> DeleteFinished(const Context& ctx, TimePoint cutoff, int64_t limit) = 0;
};

// Where queued mail finally goes (SMTP, or the log). Safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one plain-text message. `ctx` carries a logger with the queuing request's id. Fails
  // with ErrPermanent when trying again cannot help; any other failure is retried.
  virtual Status Send(const Context& ctx, std::string_view to, std::string_view subject,
                      std::string_view body) = 0;
};

struct OutboxOptions {
  // Messages sent at once.
  int concurrency = 4;
  // How often an idle worker looks for due messages.
  std::chrono::nanoseconds poll = std::chrono::seconds(5);
  // The delay after the first failure; it doubles up to MaxBackoff.
  std::chrono::nanoseconds base_backoff = std::chrono::seconds(30);
  std::chrono::nanoseconds max_backoff = std::chrono::hours(1);
  // A message still not sent this long after it was queued has failed for good.
  std::chrono::nanoseconds give_up_after = std::chrono::hours(24);
  // How long a claimed message is kept from other workers (longer than any one attempt).
  std::chrono::nanoseconds lease = std::chrono::minutes(2);
};

// What one attempt came to.
enum class Outcome { kSent, kRetry, kFinalFailure, kLost };

// "sent", "retry", "final_failure" or "lost".
std::string_view OutcomeText(Outcome outcome);

class Outbox {
 public:
  // `store`, `transport` and `clock` must outlive the outbox.
  Outbox(Store& store, Transport& transport, const Clock& clock, OutboxOptions options);

  // Queues a message to `to`, due now (an idle worker of this process is woken for it), with the
  // request id of `ctx`, into `store` (the outbox's own when null: pass a store over the caller's
  // transaction to queue it with the change it concerns). Fails with the store's error. Safe for
  // concurrent use.
  //
  // Per-address sending limits belong here, before the row is written: a message that must not
  // go out is dropped in this one place, whoever asked for it.
  Status Enqueue(const Context& ctx, std::string_view to, std::string_view subject,
                 std::string_view body, Store* store = nullptr);

  // Wakes an idle worker of this process: call after committing a transaction that queued
  // mail, which the worker woken by Enqueue could not yet see. Safe for concurrent use.
  void Kick();

  // Claims one due message and sends it; nullopt when none was due. Safe for concurrent use.
  Result<std::optional<Outcome>> SendNext(const Context& ctx);

  // Starts the workers; they run until the handle is stopped or `ctx` is cancelled.
  std::unique_ptr<BackgroundJob> StartWorker(const Context& ctx);

  // The number of messages waiting; also sets the gauge velmo_mail_pending. Every attempt but a
  // lost claim is counted in velmo_mail_sent_total{result}.
  Result<int64_t> CountPending(const Context& ctx);

 private:
  Outcome attempt(const Context& ctx, const Message& claimed);

  Store& store_;
  Transport& transport_;
  const Clock& clock_;
  const OutboxOptions options_;
  std::mutex kick_mu_;
  std::function<void()> kick_;  // guarded by kick_mu_; wakes an idle worker of this process
};

}  // namespace velmo::mail
