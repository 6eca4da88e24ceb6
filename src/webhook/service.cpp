#include "webhook/service.hpp"

#include <thread>
#include <utility>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/ticker.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::webhook {
namespace {

constexpr int64_t kBatch = 100;
constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds(5);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::hours(1);

TimePoint::duration toClock(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<TimePoint::duration>(d);
}

}  // namespace

Service::Service(Store& store, TargetDirectory& targets, Signer& signer, Deliverer& client,
                 int64_t max_attempts, std::chrono::nanoseconds base_backoff, const Clock& clock)
    : store_(store),
      targets_(targets),
      signer_(signer),
      client_(client),
      max_attempts_(max_attempts),
      base_backoff_(base_backoff),
      now_(clock) {}

Result<std::string> canonicalPayload(const Event& event) {
  if (!event.Data.is_null() && !event.Data.is_object()) return ErrEventData;
  nlohmann::ordered_json payload;
  payload["event_id"] = event.ID;
  payload["type"] = event.Type;
  payload["realm_id"] = event.RealmID;
  payload["occurred_at"] = FormatRFC3339Nano(event.OccurredAt);
  // nlohmann::json keeps object keys sorted, which is the order receivers see.
  payload["data"] = event.Data;
  return json::Encode(payload);
}

Status Service::Emit(const Context& ctx, Event event) {
  if (event.ID.empty()) event.ID = NewUUID();
  if (event.OccurredAt == TimePoint{}) event.OccurredAt = now_.Now();
  Result<std::vector<Target>> targets = targets_.TargetsForRealm(ctx, event.RealmID);
  if (!targets) return targets.status();
  if (targets->empty()) return OkStatus();
  Result<std::string> payload = canonicalPayload(event);
  if (!payload) return payload.status();
  const TimePoint now = now_.Now();
  for (const Target& target : *targets) {
    Delivery d;
    d.ID = NewUUID();
    d.EventID = event.ID;
    d.EventType = event.Type;
    d.RealmID = event.RealmID;
    d.URL = target.URL;
    d.Payload = *payload;
    d.NextAttemptAt = now;
    d.CreatedAt = now;
    if (Status s = store_.Enqueue(ctx, d); !s.ok()) return s;
  }
  return OkStatus();
}

std::chrono::nanoseconds Service::backoff(std::chrono::nanoseconds base, int64_t attempts) {
  std::chrono::nanoseconds delay = base;
  for (int64_t i = 1; i < attempts; ++i) {
    delay *= 2;
    if (delay >= kMaxBackoff) return kMaxBackoff;
  }
  return delay;
}

void Service::reschedule(const Context& ctx, const Delivery& d, int64_t attempts,
                         const std::string& reason) {
  const TimePoint next = now_.Now() + toClock(backoff(base_backoff_, attempts));
  // A failed update leaves the row as it was; a later pass claims it again.
  (void)store_.Reschedule(ctx, d.ID, attempts, next, reason);
}

Result<int64_t> Service::DeliverDue(const Context& ctx, int64_t limit) {
  Result<std::vector<Delivery>> due = store_.ClaimDue(ctx, now_.Now(), max_attempts_, limit);
  if (!due) return due.status();
  int64_t delivered = 0;
  for (const Delivery& d : *due) {
    Result<std::string> signature = signer_.Sign(d.Payload);
    if (!signature) {
      reschedule(ctx, d, d.Attempts, "sign: " + signature.status().text());
      continue;
    }
    const std::map<std::string, std::string> headers = {
        {"Content-Type", "application/json"},
        {"X-Velmo-Webhook-Id", d.EventID},
        {"X-Velmo-Webhook-Event", d.EventType},
        {"X-Velmo-Webhook-Signature", *signature},
        {"X-Velmo-Webhook-Key-Id", signer_.KeyID()},
    };
    Result<int> status = client_.Deliver(ctx, d.URL, headers, d.Payload);
    if (!status) {
      reschedule(ctx, d, d.Attempts + 1, status.status().text());
      continue;
    }
    if (*status < 200 || *status > 299) {
      reschedule(ctx, d, d.Attempts + 1, "status " + std::to_string(*status));
      continue;
    }
    if (Status s = store_.MarkDelivered(ctx, d.ID, now_.Now()); !s.ok()) return s;
    ++delivered;
  }
  return delivered;
}

void Service::drainPass(const Context& ctx) {
  for (;;) {
    Result<int64_t> n = DeliverDue(ctx, kBatch);
    if (!n) {
      logs::FromContext(ctx).Error("webhook: delivery pass failed", {logs::Err(n.status())});
      return;
    }
    if (*n < kBatch) return;
  }
}

void Service::StartWorker(const Context& ctx, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultInterval;
  std::thread([this, ctx, interval] { RunEvery(ctx, interval, [&] { drainPass(ctx); }); })
      .detach();
}

}  // namespace velmo::webhook
