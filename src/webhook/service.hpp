// Webhooks: apps hear about events in their realm by signed HTTP POST requests to their webhook
// URL. Emitting an event only writes outbox rows (one per app with a URL) in the caller's
// request; background workers claim due rows under a lease, sign and post them concurrently (a
// few at a time per target host, so one slow receiver holds only its own slots), and retry
// failures with exponential back-off up to a fixed number of attempts. Delivery is at least
// once: receivers recognise repeats by the X-Velmo-Webhook-Id header. The owner of an app reads
// its delivery log and queues any row again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/background.hpp"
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
// A delivery log cursor that no page handed out.
inline constexpr Error ErrInvalidCursor{"webhook: invalid cursor"};
// The deliverer refused to connect to the address the target's name resolved to (loopback,
// private, link-local, multicast or unspecified). The text names the address.
inline constexpr Error ErrRefusedAddress{"webhook: refused address"};

// What callers emit.
struct Event {
  // Empty: Emit gives the event a new random UUID.
  std::string id;
  EventType type;
  // The realm whose apps are told.
  std::string realm_id;
  // A JSON object (sent with its keys sorted), or null for an event without data.
  nlohmann::json data;
  // The zero time stands for the moment of emission.
  TimePoint occurred_at;
};

// One app of a realm with a webhook URL.
struct Target {
  std::string app_id;
  std::string url;
};

// The host name of an http(s) URL in lower case ("" when it has none): the key deliveries in
// flight are limited by.
std::string TargetHost(std::string_view url);

// Finds the apps of a realm that want webhooks. Safe for concurrent use.
class TargetDirectory {
 public:
  virtual ~TargetDirectory() = default;
  // The realm's apps with a webhook URL, in the order their apps were created.
  virtual Result<std::vector<Target>> TargetsForRealm(const Context& ctx,
                                                      const std::string& realm_id) = 0;
};

// A delivery's signature with the id under which receivers find its key in the published key set.
struct Signature {
  std::string key_id;
  std::string value;  // RSASSA-PKCS1-v1_5 over the SHA-256 digest of the body, unpadded base64url
};

// Signs delivery bodies. Safe for concurrent use.
class Signer {
 public:
  virtual ~Signer() = default;
  // The signature of `body` and the id of the very key that made it, even while the keys change.
  virtual Result<Signature> Sign(std::string_view body) const = 0;
};

// Posts one delivery. Safe for concurrent use.
class Deliverer {
 public:
  virtual ~Deliverer() = default;
  // POSTs `body` to `url` with `headers`. Returns the answer's status once the request
  // completed (whatever the status), or a failure when it did not (status 0 in spirit: no
  // answer was had), including a URL that cannot be used, a timeout and ErrRefusedAddress.
  virtual Result<int> Deliver(const Context& ctx, const std::string& url,
                              const std::map<std::string, std::string>& headers,
                              const std::string& body) = 0;
};

// What one attempt came to.
enum class Outcome {
  kDelivered,     // a 2xx answer
  kFailed,        // no 2xx answer; tried again later
  kFinalFailure,  // no 2xx answer on the last attempt allowed
  kRefused,       // the address was refused; tried again later like any failure
  kLost,          // the claim no longer held when the attempt was to be recorded, or the
                  // outcome could not be recorded; the row is as another claim left it
};

// "delivered", "failed", "final_failure", "refused" or "lost".
std::string_view OutcomeText(Outcome outcome);

// A page of the delivery log, newest first.
struct DeliveryPage {
  std::vector<Delivery> deliveries;
  // Where the next page starts; empty on the last page.
  std::string next_cursor;
};

struct WorkerOptions {
  // Deliveries posted at once.
  int concurrency = 16;
  // Deliveries to one target host posted at once.
  int per_host = 2;
  // How often an idle worker looks for due deliveries.
  std::chrono::nanoseconds poll = std::chrono::seconds(5);
};

// The delivery log as the console's endpoints see it. Safe for concurrent use.
class DeliveryLog {
 public:
  virtual ~DeliveryLog() = default;
  // A page of the app's deliveries, newest first: `status` filters when set, `limit` is 1–200,
  // `cursor` is empty or a page's NextCursor. Fails with ErrInvalidCursor or a store error.
  virtual Result<DeliveryPage> ListDeliveries(const Context& ctx, const std::string& app_id,
                                              std::optional<DeliveryStatus> status, int64_t limit,
                                              std::string_view cursor) = 0;
  // The app's delivery `id`. Fails with ErrDeliveryNotFound or a store error.
  virtual Result<Delivery> GetDelivery(const Context& ctx, const std::string& app_id,
                                       const std::string& id) = 0;
  // Queues a new attempt of the app's delivery `id` now, whatever its state. Fails with
  // ErrDeliveryNotFound or a store error.
  virtual Status RetryDelivery(const Context& ctx, const std::string& app_id,
                               const std::string& id) = 0;
};

class Service final : public DeliveryLog {
 public:
  // Every collaborator must outlive the service. `max_attempts` is how many failed attempts end
  // a delivery for good; `base_backoff` the delay after the first failure; `lease` how long a
  // claimed delivery is kept from other workers (longer than any one attempt).
  Service(Store& store, TargetDirectory& targets, Signer& signer, Deliverer& client,
          int64_t max_attempts, std::chrono::nanoseconds base_backoff, const Clock& clock,
          std::chrono::nanoseconds lease = std::chrono::minutes(2));

  // The apps of the realm that want its events. Look them up before the transaction that
  // emits opens, so that the transaction holds one pooled connection and waits for no other.
  // Fails with the directory's error. Safe for concurrent use.
  Result<std::vector<Target>> TargetsFor(const Context& ctx, const std::string& realm_id);

  // Writes one outbox row per target in `targets` (as TargetsFor returned them), all with the
  // same payload bytes, to `store`: a store over the transaction of the change the event
  // reports, so that the change and its rows are committed together or not at all. No targets,
  // no rows. Fails with ErrEventData or the first enqueue error (the caller's transaction then
  // rolls back). Safe for concurrent use.
  Status Emit(const Context& ctx, Store& store, const std::vector<Target>& targets, Event event);

  // Claims the due delivery waiting longest whose target host is not in `busy_hosts`, under a
  // lease; nullopt when none is due. Safe for concurrent use, also across processes.
  Result<std::optional<Delivery>> Claim(const Context& ctx,
                                        const std::vector<std::string>& busy_hosts);
  // Signs and posts the claimed delivery and records the outcome: delivered, or a failed
  // attempt rescheduled with back-off (for good after the last one allowed). A failure to sign
  // is rescheduled without counting an attempt. Safe for concurrent use.
  Outcome Attempt(const Context& ctx, const Delivery& claimed);

  // Claims and attempts due deliveries one after another until none is due or `limit` were
  // attempted. Returns the number delivered; a failure to claim ends it with that error.
  Result<int64_t> DeliverDue(const Context& ctx, int64_t limit);

  // Starts the delivery workers and returns their handle; they run until it is stopped or `ctx`
  // is cancelled. Claim failures are logged as "webhook: claim failed". `observe`, when set, is
  // told every outcome.
  std::unique_ptr<BackgroundJob> StartWorker(const Context& ctx, WorkerOptions options,
                                             std::function<void(Outcome)> observe = nullptr);

  Result<DeliveryPage> ListDeliveries(const Context& ctx, const std::string& app_id,
                                      std::optional<DeliveryStatus> status, int64_t limit,
                                      std::string_view cursor) override;
  Result<Delivery> GetDelivery(const Context& ctx, const std::string& app_id,
                               const std::string& id) override;
  Status RetryDelivery(const Context& ctx, const std::string& app_id,
                       const std::string& id) override;

  // The number of deliveries waiting; also sets the gauge velmo_webhook_pending. Every
  // attempt's outcome but kLost is counted in velmo_webhook_deliveries_total{result}.
  Result<int64_t> CountPending(const Context& ctx);

  // The delay before attempt `attempts` + 1: `base` doubled attempts − 1 times, at most an hour.
  static std::chrono::nanoseconds backoff(std::chrono::nanoseconds base, int64_t attempts);

 private:
  Outcome attempt(const Context& ctx, const Delivery& claimed);
  Outcome reschedule(const Context& ctx, const Delivery& d, int64_t attempts,
                     const std::string& reason, int64_t status, bool refused);

  Store& store_;
  TargetDirectory& targets_;
  Signer& signer_;
  Deliverer& client_;
  const int64_t max_attempts_;
  const std::chrono::nanoseconds base_backoff_;
  const Clock& now_;
  const std::chrono::nanoseconds lease_;
};

// The canonical payload of `event`: compact JSON with the keys event_id, type, realm_id,
// occurred_at (UTC, RFC 3339 with the fraction as needed) and data (keys sorted, or null), no
// trailing line break. Fails with ErrEventData when the data is neither an object nor null.
Result<std::string> canonicalPayload(const Event& event);

}  // namespace velmo::webhook
