// The webhook outbox: one row per event and target, written by Emit and worked off by the
// delivery worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::webhook {

// No delivery with this id belongs to the app.
inline constexpr Error ErrDeliveryNotFound{"webhook delivery not found"};

// Where a delivery stands.
enum class DeliveryStatus { kPending, kDelivered, kFailed };

// "pending", "delivered" or "failed".
std::string_view StatusText(DeliveryStatus status);

// One row of the outbox.
struct Delivery {
  std::string id;
  std::string event_id;
  std::string event_type;
  std::string realm_id;
  // The app the row was written for (empty for rows older than the column).
  std::string app_id;
  std::string url;
  // The URL's host name in lower case: deliveries in flight are limited per host.
  std::string target_host;
  // The canonical payload: the exact bytes that are signed and sent.
  std::string payload;
  int64_t attempts = 0;
  // For a claimed row, the end of its lease: the claim's mark, which completion checks.
  TimePoint next_attempt_at;
  std::optional<TimePoint> delivered_at;
  // Set once the last allowed attempt has failed.
  std::optional<TimePoint> failed_at;
  std::string last_error;
  // The HTTP status of the last attempt; 0 when no answer was had.
  int64_t last_status = 0;
  TimePoint created_at;

  DeliveryStatus Status() const {
    if (delivered_at) return DeliveryStatus::kDelivered;
    if (failed_at) return DeliveryStatus::kFailed;
    return DeliveryStatus::kPending;
  }
};

// Which rows a delivery log page holds.
struct DeliveryQuery {
  std::string app_id;
  std::optional<DeliveryStatus> status;  // nullopt: every row
  int64_t limit = 50;
  // Rows strictly older than this one, in the order (created_at, id); nullopt: from the newest.
  std::optional<std::pair<TimePoint, std::string>> after;
};

// The outbox table. Implementations are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // Claims the pending row that has been due longest at `now` whose target host is not in
  // `busy_hosts`: its next attempt moves to `lease_until` in the same statement, so no other
  // claim (in this process or another) takes it until the lease ends, and a row whose sender
  // died becomes due again then. Rows another claim holds locked are skipped. Returns the row
  // with next_attempt_at = `lease_until`, or nullopt when none is due. Database errors pass
  // through.
  virtual Result<std::optional<Delivery>> ClaimNext(const Context& ctx, TimePoint now,
                                                    TimePoint lease_until,
                                                    const std::vector<std::string>& busy_hosts) = 0;
  // Writes a new row. Database errors pass through.
  virtual Status Enqueue(const Context& ctx, const Delivery& delivery) = 0;
  // Records the claimed delivery `claimed` (as ClaimNext returned it) as done at `at` with the
  // answer's `status`. Does nothing when the claim no longer holds (its lease ended and the row
  // was claimed again, or it was queued again from the log).
  virtual Status MarkDelivered(const Context& ctx, const Delivery& claimed, TimePoint at,
                               int64_t status) = 0;
  // Records a failed attempt of the claimed delivery: the new attempt count, why it failed, the
  // answer's status (0 for none), and either when to try next or, with `failed_at`, that it
  // failed for good. Does nothing when the claim no longer holds.
  virtual Status Reschedule(const Context& ctx, const Delivery& claimed, int64_t attempts,
                            TimePoint next_attempt_at, const std::string& last_error,
                            int64_t last_status, std::optional<TimePoint> failed_at) = 0;

  // A page of the app's rows, newest first (created_at, then id, descending).
  virtual Result<std::vector<Delivery>> List(const Context& ctx, const DeliveryQuery& query) = 0;
  // The app's row `id`. Fails with ErrDeliveryNotFound, also for another app's row.
  virtual Result<Delivery> Get(const Context& ctx, const std::string& app_id,
                               const std::string& id) = 0;
  // Makes the app's row `id` due at `now` as a pending row again, whatever it was. Fails with
  // ErrDeliveryNotFound.
  virtual Status Requeue(const Context& ctx, const std::string& app_id, const std::string& id,
                         TimePoint now) = 0;
  // The number of pending rows.
  virtual Result<int64_t> CountPending(const Context& ctx) = 0;
  // Deletes at most `limit` rows that were delivered or failed for good before `cutoff`, skipping
  // rows another statement holds locked (so several processes may run it at once). Returns how
  // many went. Database errors pass through.
  virtual Result<int64_t> DeleteFinished(const Context& ctx, TimePoint cutoff, int64_t limit) = 0;
};

}  // namespace velmo::webhook
