#include "webhook/postgres_store.hpp"

#include <string_view>
#include <utility>

namespace velmo::webhook {
namespace {

constexpr std::string_view kEnqueue =
    "INSERT INTO webhook_deliveries (id, event_id, event_type, realm_id, url, payload, attempts, "
    "next_attempt_at, created_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
constexpr std::string_view kClaimDue =
    "SELECT id, event_id, event_type, realm_id, url, payload, attempts, next_attempt_at, "
    "delivered_at, COALESCE(last_error, ''), created_at FROM webhook_deliveries "
    "WHERE delivered_at IS NULL AND attempts < $2 AND next_attempt_at <= $1 "
    "ORDER BY next_attempt_at LIMIT $3 FOR UPDATE SKIP LOCKED";
constexpr std::string_view kMarkDelivered =
    "UPDATE webhook_deliveries SET delivered_at = $2 WHERE id = $1";
constexpr std::string_view kReschedule =
    "UPDATE webhook_deliveries SET attempts = $2, next_attempt_at = $3, last_error = $4 "
    "WHERE id = $1";

Status execStatus(const velmo::Result<db::Result>& r) { return r.ok() ? OkStatus() : r.status(); }

}  // namespace

std::unique_ptr<Store> NewPostgresStore(db::Connection& conn) {
  return std::make_unique<postgresStore>(conn);
}

Result<std::vector<Delivery>> postgresStore::ClaimDue(const Context& ctx, TimePoint now,
                                                      int64_t max_attempts, int64_t limit) {
  velmo::Result<db::Rows> rows = conn_.Query(ctx, kClaimDue, {now, max_attempts, limit});
  if (!rows.ok()) return rows.status();
  std::vector<Delivery> out;
  while (rows->Next()) {
    Delivery d;
    db::Bytes payload;
    int32_t attempts = 0;
    if (Status s = rows->Scan(d.ID, d.EventID, d.EventType, d.RealmID, d.URL, payload, attempts,
                              d.NextAttemptAt, d.DeliveredAt, d.LastError, d.CreatedAt);
        !s.ok()) {
      (void)rows->Close();
      return s;
    }
    d.Payload = std::move(payload.data);
    d.Attempts = attempts;
    out.push_back(std::move(d));
  }
  Status err = rows->Err();
  Status closed = rows->Close();
  if (!err.ok()) return err;
  if (!closed.ok()) return closed;
  return out;
}

Status postgresStore::Enqueue(const Context& ctx, const Delivery& d) {
  const db::Bytes payload{d.Payload};
  return execStatus(conn_.Exec(ctx, kEnqueue,
                               {d.ID, d.EventID, d.EventType, d.RealmID, d.URL, payload,
                                d.Attempts, d.NextAttemptAt, d.CreatedAt}));
}

Status postgresStore::MarkDelivered(const Context& ctx, const std::string& id, TimePoint at) {
  return execStatus(conn_.Exec(ctx, kMarkDelivered, {id, at}));
}

Status postgresStore::Reschedule(const Context& ctx, const std::string& id, int64_t attempts,
                                 TimePoint next_attempt_at, const std::string& last_error) {
  return execStatus(conn_.Exec(ctx, kReschedule, {id, attempts, next_attempt_at, last_error}));
}

}  // namespace velmo::webhook
