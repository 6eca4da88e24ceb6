/*
 * Drives the outbox: Enqueue writes a row that is due at once and kicks a worker, while SendNext
 * or the workers from StartWorker claim one due row under a lease and hand it to attempt. attempt
 * sends the message under a context carrying the queuing request's id, then records the result on
 * the claimed row: sent, rescheduled with doubling back-off, or failed for good. StartWorker fills
 * kick_, and Kick reads it, both under kick_mu_, so Kick does nothing before a worker has started.
 */
#include "mail/outbox.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/registry.hpp"

namespace velmo::mail {
namespace {

TimePoint::duration toClock(std::chrono::nanoseconds d) {
  // duration_cast truncates toward zero when the clock ticks more coarsely than nanoseconds.
  return std::chrono::duration_cast<TimePoint::duration>(d);
}

metrics::CounterVec& sentCounter() {
  // Created on the first call and shared by every later one; initialisation of a function-local
  // static is thread-safe.
  static metrics::CounterVec& v = metrics::RegisterForever(
      new metrics::CounterVec("velmo_mail_sent_total", "Mail send attempts by result", {"result"}));
  return v;
}

metrics::Gauge& pendingGauge() {
  static metrics::Gauge& g =
      metrics::RegisterForever(
          new metrics::GaugeVec("velmo_mail_pending", "Mail messages waiting to be sent", {}))
          .WithLabelValues({});
  return g;
}

// The context a message is sent under: the worker's cancellation, and a logger that carries the
// queuing request's id, as the request's own lines did.
Context messageContext(const Context& worker, const Message& m) {
  if (m.request_id.empty()) return worker;
  return logs::WithRequestId(
      logs::WithLogger(worker, logs::Process().With({{"requestId", m.request_id}})), m.request_id);
}

}  // namespace

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSent:
      return "sent";
    case Outcome::kRetry:
      return "retry";
    case Outcome::kFinalFailure:
      return "final_failure";
    case Outcome::kLost:
      return "lost";
  }
  // Reached only for a value outside the four enumerators.
  return "lost";
}

Outbox::Outbox(Store& store, Transport& transport, const Clock& clock, OutboxOptions options)
    : store_(store), transport_(transport), clock_(clock), options_(options) {}

Status Outbox::Enqueue(const Context& ctx, std::string_view to, std::string_view subject,
                       std::string_view body, Store* store) {
  if (store == nullptr) store = &store_;
  const TimePoint now = clock_.Now();
  Message m;
  m.id = NewUUID();
  m.to = to;
  m.subject = subject;
  m.body = body;
  m.request_id = logs::RequestIdFromContext(ctx);
  // next_attempt_at equal to created_at makes the row due at once, since ClaimNext takes rows with
  // next_attempt_at <= now.
  m.next_attempt_at = now;
  m.created_at = now;
  VELMO_RETURN_IF_ERROR(store->Enqueue(ctx, m));
  // A row written in the caller's transaction is not visible before its commit: the caller
  // kicks again then.
  Kick();
  return OkStatus();
}

void Outbox::Kick() {
  std::lock_guard<std::mutex> lock(kick_mu_);
  if (kick_) kick_();
}

Result<std::optional<Outcome>> Outbox::SendNext(const Context& ctx) {
  const TimePoint now = clock_.Now();
  VELMO_ASSIGN_OR_RETURN(std::optional<Message> m,
                         store_.ClaimNext(ctx, now, now + toClock(options_.lease)));
  // An empty inner optional means no row was due; a claim error passes out as the Result's status.
  if (!m.has_value()) return std::optional<Outcome>();
  return std::optional<Outcome>(attempt(ctx, *m));
}

Outcome Outbox::attempt(const Context& worker, const Message& m) {
  const Context ctx = messageContext(worker, m);
  const logs::Logger log = logs::FromContext(ctx);
  Outcome outcome = Outcome::kSent;
  Status sent = transport_.Send(ctx, m.to, m.subject, m.body);
  const TimePoint now = clock_.Now();
  if (sent.ok()) {
    if (Status s = store_.MarkSent(ctx, m, now); !s.ok()) {
      log.Error("mail: failed to record a sent message", {logs::Err(s), {"mail_id", m.id}});
      // The claim's lease end is still in next_attempt_at, so the row becomes due again once the
      // lease ends and may be sent once more.
      return Outcome::kLost;
    }
  } else {
    const int64_t attempts = m.attempts + 1;
    std::chrono::nanoseconds delay = options_.base_backoff;
    // Doubles once per earlier attempt and stops at the cap, which also bounds the loop for large
    // counts. With the defaults, attempts 1, 2 and 3 wait 30 s, 60 s and 120 s, the seventh waits
    // 32 min, and from the eighth on every attempt waits one hour.
    for (int64_t i = 1; i < attempts && delay < options_.max_backoff; ++i) delay *= 2;
    if (delay > options_.max_backoff) delay = options_.max_backoff;
    const TimePoint next = now + toClock(delay);
    const bool final =
        Is(sent, ErrPermanent) || next > m.created_at + toClock(options_.give_up_after);
    std::optional<TimePoint> failed_at;
    if (final) failed_at = now;
    if (Status s = store_.Reschedule(ctx, m, attempts, next, sent.text(), failed_at); !s.ok()) {
      log.Error("mail: failed to record an attempt", {logs::Err(s), {"mail_id", m.id}});
      return Outcome::kLost;
    }
    if (final) {
      log.Error("mail: message failed for good",
                {logs::Err(sent), {"mail_id", m.id}, {"attempts", attempts}});
      outcome = Outcome::kFinalFailure;
    } else {
      log.Warn("mail: send failed; will retry",
               {logs::Err(sent), {"mail_id", m.id}, {"attempts", attempts}});
      outcome = Outcome::kRetry;
    }
  }
  // Reached only once the store has recorded the attempt.
  sentCounter().WithLabelValues({OutcomeText(outcome)}).Inc();
  return outcome;
}

std::unique_ptr<BackgroundJob> Outbox::StartWorker(const Context& ctx) {
  QueueOptions queue{.concurrency = options_.concurrency, .per_key = 0, .poll = options_.poll};
  std::function<void()> kick;
  std::unique_ptr<BackgroundJob> job = StartQueueWorker(
      ctx, queue,
      [this](const Context& c, const std::vector<std::string>&) -> std::optional<QueueItem> {
        const TimePoint now = clock_.Now();
        Result<std::optional<Message>> m = store_.ClaimNext(c, now, now + toClock(options_.lease));
        // The error is logged only while the context is not cancelled; either way the worker gets
        // no item.
        if (!m.ok()) {
          if (!c.Cancelled())
            logs::FromContext(c).Error("mail: claim failed", {logs::Err(m.status())});
          return std::nullopt;
        }
        if (!m->has_value()) return std::nullopt;
        return QueueItem{
            "", [this, msg = std::move(**m)](const Context& rc) { (void)attempt(rc, msg); }};
      },
      &kick);
  std::lock_guard<std::mutex> lock(kick_mu_);
  kick_ = std::move(kick);
  return job;
}

Result<int64_t> Outbox::CountPending(const Context& ctx) {
  Result<int64_t> n = store_.CountPending(ctx);
  // When the count fails, the gauge keeps its last value.
  if (n.ok()) pendingGauge().Set(static_cast<double>(*n));
  return n;
}

}  // namespace velmo::mail
