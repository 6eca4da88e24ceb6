// The outbox in PostgreSQL's webhook_deliveries table.
#pragma once

#include <memory>

#include "servicekit/db/connection.hpp"
#include "webhook/store.hpp"

namespace velmo::webhook {

class postgresStore final : public Store {
 public:
  // `conn` is the pool; it must outlive the store.
  explicit postgresStore(db::Connection& conn) : conn_(conn) {}

  Result<std::vector<Delivery>> ClaimDue(const Context& ctx, TimePoint now, int64_t max_attempts,
                                         int64_t limit) override;
  Status Enqueue(const Context& ctx, const Delivery& delivery) override;
  Status MarkDelivered(const Context& ctx, const std::string& id, TimePoint at) override;
  Status Reschedule(const Context& ctx, const std::string& id, int64_t attempts,
                    TimePoint next_attempt_at, const std::string& last_error) override;

 private:
  db::Connection& conn_;
};

std::unique_ptr<Store> NewPostgresStore(db::Connection& conn);

}  // namespace velmo::webhook
