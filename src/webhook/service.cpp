/*
 * Turns events into outbox rows and drives their delivery. Emit builds one canonical JSON payload
 * and enqueues a row per target through the caller's store. Claim, Attempt, DeliverDue and the
 * worker take due rows from store_ under a lease, sign and post them, then record either the
 * delivery or a failure that reschedule spaces out with backoff. Every outcome passes through
 * counted before callers see it, and ListDeliveries pages the log with a cursor built from the
 * last row's creation time and id. Apart from the metrics, the service holds only references and
 * constants, so its methods share no state of their own.
 */
#include "webhook/service.hpp"

#include <map>
#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/registry.hpp"

namespace velmo::webhook {
namespace {

// Used by StartWorker when the options give a zero or negative poll interval.
constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(5);
// The cap backoff returns once doubling reaches or passes it.
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::hours(1);

// duration_cast truncates toward zero when the clock's tick is coarser than a nanosecond.
TimePoint::duration toClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<TimePoint::duration>(d);
}

// A function-local static, so the counter is built and registered once, on first use, even when
// several threads call this at the same time.
metrics::CounterVec& deliveryCounter() {
  static metrics::CounterVec& v = metrics::RegisterForever(new metrics::CounterVec(
      "velmo_webhook_deliveries_total", "Webhook delivery attempts by result", {"result"}));
  return v;
}

// The vector has no labels, so its single child, taken with an empty label list, is the one gauge
// CountPending sets.
metrics::Gauge& pendingGauge() {
  static metrics::Gauge& g =
      metrics::RegisterForever(new metrics::GaugeVec("velmo_webhook_pending",
                                                     "Webhook deliveries waiting to be sent", {}))
          .WithLabelValues({});
  return g;
}

// Every outcome but a lost claim is an attempt an operator should see.
Outcome counted(Outcome o) {
  if (o != Outcome::kLost) deliveryCounter().WithLabelValues({OutcomeText(o)}).Inc();
  return o;
}

}  // namespace

Service::Service(Store& store, TargetDirectory& targets, Signer& signer, Deliverer& client,
                 int64_t max_attempts, std::chrono::nanoseconds base_backoff, const Clock& clock,
                 std::chrono::nanoseconds lease)
    : store_(store),
      targets_(targets),
      signer_(signer),
      client_(client),
      max_attempts_(max_attempts),
      base_backoff_(base_backoff),
      now_(clock),
      lease_(lease) {}

// ordered_json keeps the top-level keys in insertion order, so every payload reads event_id, type,
// realm_id, occurred_at, data.
Result<std::string> canonicalPayload(const Event& event) {
  // The check runs before anything is built, so Emit fails before it enqueues any row.
  if (!event.data.is_null() && !event.data.is_object()) return ErrEventData;
  nlohmann::ordered_json payload;
  payload["event_id"] = event.id;
  payload["type"] = event.type;
  payload["realm_id"] = event.realm_id;
  payload["occurred_at"] = FormatRFC3339Nano(event.occurred_at);
  // nlohmann::json keeps object keys sorted, which is the order receivers see.
  payload["data"] = event.data;
  return json::Encode(payload);
}

std::string TargetHost(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // rfind takes the last '@', so a user part that itself holds an '@' is dropped whole.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed IPv6 literal keeps its brackets and colons: "[::1]:80" gives "[::1]". If there is
  // no ']', find gives npos, npos + 1 wraps to 0, and the host is "".
  if (rest.starts_with('[')) {
    rest = rest.substr(0, rest.find(']') + 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  std::string host(rest);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kDelivered:
      return "delivered";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kFinalFailure:
      return "final_failure";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kLost:
      return "lost";
  }
  // Reached only by a value outside the enumerators, which then reads as "lost".
  return "lost";
}

Result<std::vector<Target>> Service::TargetsFor(const Context& ctx, const std::string& realm_id) {
  return targets_.TargetsForRealm(ctx, realm_id);
}

Status Service::Emit(const Context& ctx, Store& store, const std::vector<Target>& targets,
                     Event event) {
  // The id and time are filled in before the empty-targets return, but with no targets nothing
  // uses them.
  if (event.id.empty()) event.id = NewUUID();
  if (event.occurred_at == TimePoint{}) event.occurred_at = now_.Now();
  if (targets.empty()) return OkStatus();
  // The payload is encoded once, so every row carries the same bytes and the same event id for
  // receivers to spot repeats.
  VELMO_ASSIGN_OR_RETURN(std::string payload, canonicalPayload(event));
  // A single reading of the clock makes every row of this event due at once and gives them equal
  // created_at.
  const TimePoint now = now_.Now();
  for (const Target& target : targets) {
    Delivery d;
    d.id = NewUUID();
    d.event_id = event.id;
    d.event_type = event.type;
    d.realm_id = event.realm_id;
    d.app_id = target.app_id;
    d.url = target.url;
    d.target_host = TargetHost(target.url);
    d.payload = payload;
    d.next_attempt_at = now;
    d.created_at = now;
    VELMO_RETURN_IF_ERROR(store.Enqueue(ctx, d));
  }
  return OkStatus();
}

// With a base of 30s: 1 attempt gives 30s, 3 give 120s, and 0 also gives 30s because the loop does
// not run. The early return stops the doubling once it reaches an hour, however large attempts is.
std::chrono::nanoseconds Service::backoff(std::chrono::nanoseconds base, int64_t attempts) {
  std::chrono::nanoseconds delay = base;
  for (int64_t i = 1; i < attempts; ++i) {
    delay *= 2;
    if (delay >= kMaxBackoff) return kMaxBackoff;
  }
  return delay;
}

Outcome Service::reschedule(const Context& ctx, const Delivery& d, int64_t attempts,
                            const std::string& reason, int64_t status, bool refused) {
  const TimePoint now = now_.Now();
  // With max_attempts_ 5, the fifth counted failure is final: the row gets failed_at set and the
  // outcome becomes kFinalFailure.
  const bool final = attempts >= max_attempts_;
  // next is computed even for a final failure and is passed to the store along with failed_at.
  const TimePoint next = now + toClock(backoff(base_backoff_, attempts));
  std::optional<TimePoint> failed_at;
  if (final) failed_at = now;
  // A failed update leaves the row under its lease; it is claimed again when the lease ends.
  if (Status s = store_.Reschedule(ctx, d, attempts, next, reason, status, failed_at); !s.ok()) {
    logs::FromContext(ctx).Error("webhook: failed to record an attempt",
                                 {logs::Err(s), {"delivery_id", d.id}});
    return Outcome::kLost;
  }
  if (final) {
    logs::FromContext(ctx).Error("webhook: delivery failed for good", {{"delivery_id", d.id},
                                                                       {"event_type", d.event_type},
                                                                       {"attempts", attempts},
                                                                       {"error", reason}});
    return Outcome::kFinalFailure;
  }
  // refused changes only which outcome is reported; the row is rescheduled the same way as any
  // other failure.
  return refused ? Outcome::kRefused : Outcome::kFailed;
}

Result<std::optional<Delivery>> Service::Claim(const Context& ctx,
                                               const std::vector<std::string>& busy_hosts) {
  const TimePoint now = now_.Now();
  // The lease ends at now + lease_. Until then the row is kept from other claims, which is why the
  // lease must outlast one attempt.
  return store_.ClaimNext(ctx, now, now + toClock(lease_), busy_hosts);
}

Outcome Service::Attempt(const Context& ctx, const Delivery& d) { return counted(attempt(ctx, d)); }

Outcome Service::attempt(const Context& ctx, const Delivery& d) {
  Result<Signature> signature = signer_.Sign(d.payload);
  if (!signature) {
    // Passing d.attempts unchanged means a signing failure uses no attempt. It is still final if
    // the count already reached max_attempts_.
    return reschedule(ctx, d, d.attempts, "sign: " + signature.status().text(), 0, false);
  }
  const std::map<std::string, std::string> headers = {
      {"Content-Type", "application/json"},
      {"X-Velmo-Webhook-Id", d.event_id},
      {"X-Velmo-Webhook-Event", d.event_type},
      {"X-Velmo-Webhook-Signature", signature->value},
      {"X-Velmo-Webhook-Key-Id", signature->key_id},
  };
  Result<int> status = client_.Deliver(ctx, d.url, headers, d.payload);
  if (!status) {
    // A transport failure records status 0; only ErrRefusedAddress marks it as refused.
    return reschedule(ctx, d, d.attempts + 1, status.status().text(), 0,
                      Is(status, ErrRefusedAddress));
  }
  // Any answer outside 200–299 counts as a failed attempt, redirects included, and its status is
  // stored with the reason.
  if (*status < 200 || *status > 299) {
    return reschedule(ctx, d, d.attempts + 1, "status " + std::to_string(*status), *status, false);
  }
  // If recording fails, the post has already been answered with a 2xx but the row is not marked
  // delivered; kLost is returned and left uncounted.
  if (Status s = store_.MarkDelivered(ctx, d, now_.Now(), *status); !s.ok()) {
    logs::FromContext(ctx).Error("webhook: failed to record a delivery",
                                 {logs::Err(s), {"delivery_id", d.id}});
    return Outcome::kLost;
  }
  return Outcome::kDelivered;
}

Result<int64_t> Service::DeliverDue(const Context& ctx, int64_t limit) {
  int64_t delivered = 0;
  for (int64_t i = 0; i < limit; ++i) {
    // An empty busy list means the per-host limit does not apply here, and each row is attempted
    // before the next claim, one at a time.
    VELMO_ASSIGN_OR_RETURN(std::optional<Delivery> d, Claim(ctx, {}));
    if (!d.has_value()) break;
    // Only kDelivered adds to the count; failed and lost attempts still use up one of the limit's
    // turns.
    if (Attempt(ctx, *d) == Outcome::kDelivered) ++delivered;
  }
  return delivered;
}

std::unique_ptr<BackgroundJob> Service::StartWorker(const Context& ctx, WorkerOptions options,
                                                    std::function<void(Outcome)> observe) {
  QueueOptions queue{
      .concurrency = options.concurrency, .per_key = options.per_host, .poll = options.poll};
  if (queue.poll <= std::chrono::nanoseconds::zero()) queue.poll = kDefaultInterval;
  return StartQueueWorker(
      ctx, queue,
      [this, observe = std::move(observe)](
          const Context& c, const std::vector<std::string>& full) -> std::optional<QueueItem> {
        Result<std::optional<Delivery>> d = Claim(c, full);
        // Returning nullopt both on error and when nothing is due lets the queue wait for its poll
        // interval before trying again.
        if (!d) {
          // A cancelled context fails the claim too: that is shutdown, not a fault.
          if (!c.Cancelled()) {
            logs::FromContext(c).Error("webhook: claim failed", {logs::Err(d.status())});
          }
          return std::nullopt;
        }
        if (!d->has_value()) return std::nullopt;
        // Keying the item by target_host is what makes the queue apply per_host to each receiver.
        return QueueItem{(*d)->target_host,
                         [this, observe, row = std::move(**d)](const Context& rc) {
                           const Outcome o = Attempt(rc, row);
                           if (observe) observe(o);
                         }};
      });
}

namespace {

// The cursor is the last row of a page, (created_at in microseconds, id), in base64url.
std::string encodeCursor(const Delivery& last) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(last.created_at.time_since_epoch())
          .count();
  return Base64URLEncode(std::to_string(micros) + "," + last.id);
}

std::optional<std::pair<TimePoint, std::string>> decodeCursor(std::string_view cursor) {
  std::optional<std::string> text = Base64URLDecode(cursor);
  if (!text) return std::nullopt;
  const size_t comma = text->find(',');
  // The timestamp part before the first comma must be a non-empty run of decimal digits, and the
  // rest must be a UUID; anything else yields nullopt and so ErrInvalidCursor.
  if (comma == std::string::npos || comma == 0 || comma > 19) return std::nullopt;
  int64_t micros = 0;
  for (size_t i = 0; i < comma; ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return std::nullopt;
    micros = micros * 10 + (c - '0');
  }
  std::string id = text->substr(comma + 1);
  if (!IsUUID(id)) return std::nullopt;
  return std::make_pair(
      TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros))),
      std::move(id));
}

}  // namespace

Result<DeliveryPage> Service::ListDeliveries(const Context& ctx, const std::string& app_id,
                                             std::optional<DeliveryStatus> status, int64_t limit,
                                             std::string_view cursor) {
  // With limit 50 the store is asked for 51 rows, and the cursor, when set, makes it return rows
  // after that position.
  DeliveryQuery q{.app_id = app_id, .status = status, .limit = limit + 1, .after = std::nullopt};
  if (!cursor.empty()) {
    q.after = decodeCursor(cursor);
    if (!q.after) return ErrInvalidCursor;
  }
  VELMO_ASSIGN_OR_RETURN(std::vector<Delivery> rows, store_.List(ctx, q));
  DeliveryPage page;
  page.deliveries = std::move(rows);
  // One row more than asked for tells whether another page follows.
  if (static_cast<int64_t>(page.deliveries.size()) > limit) {
    page.deliveries.resize(static_cast<size_t>(limit));
    // The cursor comes from the last row kept, the 50th in that example, not from the extra row,
    // so the next page starts right after the 50th.
    page.next_cursor = encodeCursor(page.deliveries.back());
  }
  return page;
}

Result<Delivery> Service::GetDelivery(const Context& ctx, const std::string& app_id,
                                      const std::string& id) {
  return store_.Get(ctx, app_id, id);
}

Status Service::RetryDelivery(const Context& ctx, const std::string& app_id,
                              const std::string& id) {
  return store_.Requeue(ctx, app_id, id, now_.Now());
}

Result<int64_t> Service::CountPending(const Context& ctx) {
  Result<int64_t> n = store_.CountPending(ctx);
  // On a store error the gauge keeps its previous value and the error is returned unchanged.
  if (n.ok()) pendingGauge().Set(static_cast<double>(*n));
  return n;
}

}  // namespace velmo::webhook
