// Webhooks: apps hear about events in their realm by signed HTTP POST requests to their webhook
// URL. Emitting an event only writes outbox rows (one per app with a URL) in the caller's
// request; a background worker claims due rows, signs and posts them, and retries failures with
// exponential back-off up to a fixed number of attempts. Delivery is at least once: receivers
// recognise repeats by the X-Velmo-Webhook-Id header.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "webhook/store.hpp"

namespace velmo::webhook {

using EventType = std::string;

inline constexpr std::string_view kIdentityRegistered = "identity.registered";
inline constexpr std::string_view kIdentityDeleted = "identity.deleted";
inline constexpr std::string_view kIdentityPasswordChanged = "identity.password_changed";
inline constexpr std::string_view kSessionRevoked = "session.revoked";

// The event data was neither a JSON object nor null.
inline constexpr Error ErrEventData{"webhook: event data must be an object or null"};

// What callers emit.
struct Event {
  // Empty: Emit gives the event a new random UUID.
  std::string ID;
  EventType Type;
  // The realm whose apps are told.
  std::string RealmID;
  // A JSON object (sent with its keys sorted), or null for an event without data.
  nlohmann::json Data;
  // The zero time stands for the moment of emission.
  TimePoint OccurredAt;
};

// One app of a realm with a webhook URL.
struct Target {
  std::string AppID;
  std::string URL;
};

// Finds the apps of a realm that want webhooks. Safe for concurrent use.
class TargetDirectory {
 public:
  virtual ~TargetDirectory() = default;
  // The realm's apps with a webhook URL, in the order their apps were created.
  virtual Result<std::vector<Target>> TargetsForRealm(const Context& ctx,
                                                      const std::string& realm_id) = 0;
};

// Signs delivery bodies. Safe for concurrent use.
class Signer {
 public:
  virtual ~Signer() = default;
  // The id under which receivers find the public key in the published key set.
  virtual std::string KeyID() const = 0;
  // RSASSA-PKCS1-v1_5 over the SHA-256 digest of `body`, unpadded base64url.
  virtual Result<std::string> Sign(std::string_view body) const = 0;
};

// Posts one delivery. Safe for concurrent use.
class Deliverer {
 public:
  virtual ~Deliverer() = default;
  // POSTs `body` to `url` with `headers`. Returns the answer's status once the request
  // completed (whatever the status), or a failure when it did not (status 0 in spirit: no
  // answer was had), including a URL that cannot be used and a timeout.
  virtual Result<int> Deliver(const Context& ctx, const std::string& url,
                              const std::map<std::string, std::string>& headers,
                              const std::string& body) = 0;
};

class Service {
 public:
  // Every collaborator must outlive the service. `max_attempts` is how many failed attempts end
  // a delivery for good; `base_backoff` the delay after the first failure.
  Service(Store& store, TargetDirectory& targets, Signer& signer, Deliverer& client,
          int64_t max_attempts, std::chrono::nanoseconds base_backoff, const Clock& clock);

  // Writes one outbox row per target of the event's realm, all with the same payload bytes; a
  // realm without targets gets none. Fails with the directory's error, ErrEventData, or the
  // first enqueue error (rows written for earlier targets stay). Safe for concurrent use.
  Status Emit(const Context& ctx, Event event);

  // One batch: claims up to `limit` due deliveries and posts them one after another. Returns the
  // number delivered; a failure to record a success ends the batch with that error and the count
  // so far. Failed posts are rescheduled, not reported.
  Result<int64_t> DeliverDue(const Context& ctx, int64_t limit);

  // Starts the worker on a thread of its own and returns at once: a drain pass every `interval`
  // (5 seconds when zero or less), the first one interval from now, until `ctx` is cancelled.
  void StartWorker(const Context& ctx, std::chrono::nanoseconds interval);

  // One drain pass: batches of 100 while a batch delivers 100; a failing batch is logged as
  // "webhook: delivery pass failed" on the context's logger and ends the pass.
  void drainPass(const Context& ctx);

  // The delay before attempt `attempts` + 1: `base` doubled attempts − 1 times, at most an hour.
  static std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, int64_t attempts);

 private:
  void reschedule(const Context& ctx, const Delivery& d, int64_t attempts,
                  const std::string& reason);

  Store& store_;
  TargetDirectory& targets_;
  Signer& signer_;
  Deliverer& client_;
  const int64_t max_attempts_;
  const std::chrono::nanoseconds base_backoff_;
  const Clock& now_;
};

// The canonical payload of `event`: compact JSON with the keys event_id, type, realm_id,
// occurred_at (UTC, RFC 3339 with the fraction as needed) and data (keys sorted, or null), no
// trailing line break. Fails with ErrEventData when the data is neither an object nor null.
Result<std::string> canonicalPayload(const Event& event);

}  // namespace velmo::webhook
