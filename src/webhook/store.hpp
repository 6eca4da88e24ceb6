// The webhook outbox: one row per event and target, written by Emit and worked off by the
// delivery worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::webhook {

// One row of the outbox.
struct Delivery {
  std::string ID;
  std::string EventID;
  std::string EventType;
  std::string RealmID;
  std::string URL;
  // The canonical payload: the exact bytes that are signed and sent.
  std::string Payload;
  int64_t Attempts = 0;
  TimePoint NextAttemptAt;
  std::optional<TimePoint> DeliveredAt;
  std::string LastError;
  TimePoint CreatedAt;
};

// The outbox table. Implementations are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;
  // The undelivered rows with fewer than `max_attempts` attempts whose next attempt is due at
  // `now`, oldest next attempt first, at most `limit`. Rows locked by another claim at the same
  // moment are skipped. Database errors pass through.
  virtual Result<std::vector<Delivery>> ClaimDue(const Context& ctx, TimePoint now,
                                                 int64_t max_attempts, int64_t limit) = 0;
  // Writes a new row. Database errors pass through.
  virtual Status Enqueue(const Context& ctx, const Delivery& delivery) = 0;
  // Records the delivery as done at `at`.
  virtual Status MarkDelivered(const Context& ctx, const std::string& id, TimePoint at) = 0;
  // Records a failed attempt: the new attempt count, when to try next and why it failed.
  virtual Status Reschedule(const Context& ctx, const std::string& id, int64_t attempts,
                            TimePoint next_attempt_at, const std::string& last_error) = 0;
};

}  // namespace velmo::webhook
