// The outbox in PostgreSQL's webhook_deliveries table.
#pragma once

#include <memory>

#include "servicekit/db/connection.hpp"
#include "webhook/store.hpp"

namespace velmo::webhook {

// Holds only a reference to the pool; all state lives in the table, so several stores and
// processes can work the same outbox.
class postgresStore final : public Store {
 public:
  // `conn` is the pool; it must outlive the store.
  explicit postgresStore(db::Connection& conn) : conn_(conn) {}

  // The returned row's next_attempt_at is lease_until. Pass that row unchanged to MarkDelivered or
  // Reschedule, because both match on it. Rows whose target_host is in busy_hosts are skipped.
  Result<std::optional<Delivery>> ClaimNext(const Context& ctx, TimePoint now,
                                            TimePoint lease_until,
                                            const std::vector<std::string>& busy_hosts) override;
  Status Enqueue(const Context& ctx, const Delivery& delivery) override;
  Status MarkDelivered(const Context& ctx, const Delivery& claimed, TimePoint at,
                       int64_t status) override;
  // A value in failed_at ends the row's retries; nullopt leaves the row pending until
  // next_attempt_at.
  Status Reschedule(const Context& ctx, const Delivery& claimed, int64_t attempts,
                    TimePoint next_attempt_at, const std::string& last_error, int64_t last_status,
                    std::optional<TimePoint> failed_at) override;
  Result<std::vector<Delivery>> List(const Context& ctx, const DeliveryQuery& query) override;
  Result<Delivery> Get(const Context& ctx, const std::string& app_id,
                       const std::string& id) override;
  // Returns ErrDeliveryNotFound for ids that are malformed, unknown or owned by another app.
  Status Requeue(const Context& ctx, const std::string& app_id, const std::string& id,
                 TimePoint now) override;
  Result<int64_t> CountPending(const Context& ctx) override;

 private:
  db::Connection& conn_;
};

std::unique_ptr<Store> NewPostgresStore(db::Connection& conn);

}  // namespace velmo::webhook
