// The outbox in PostgreSQL's mail_outbox table.
#pragma once

#include <memory>

#include "mail/outbox.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::mail {

// Each method runs its statement on conn_. Over a transaction, the rows it writes commit or roll
// back with that transaction, and the pool sees nothing before the commit.
class postgresStore final : public Store {
 public:
  // `conn` is the pool or a transaction; it must outlive the store.
  explicit postgresStore(db::Connection& conn) : conn_(conn) {}

  Status Enqueue(const Context& ctx, const Message& message) override;
  Status WriteEmpty(const Context& ctx, const std::string& id) override;
  Status Erase(const Context& ctx, const std::string& id) override;
  // Returns at most one row per call.
  Result<std::optional<Message>> ClaimNext(const Context& ctx, TimePoint now,
                                           TimePoint lease_until) override;
  Status MarkSent(const Context& ctx, const Message& claimed, TimePoint at) override;
  Status Reschedule(const Context& ctx, const Message& claimed, int64_t attempts,
                    TimePoint next_attempt_at, const std::string& last_error,
                    std::optional<TimePoint> failed_at) override;
  Result<int64_t> CountPending(const Context& ctx) override;
  Result<int64_t> DeleteFinished(const Context& ctx, TimePoint cutoff, int64_t limit) override;

 private:
  db::Connection& conn_;
};

}  // namespace velmo::mail
