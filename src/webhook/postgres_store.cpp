/*
 * Implements the webhook outbox as SQL over webhook_deliveries. A worker claims one due row at a
 * time, and the claim pushes the row's next_attempt_at to the end of a lease. That value then acts
 * as the claim's token: MarkDelivered and Reschedule only change a row whose next_attempt_at still
 * equals it. The console side lists an app's rows newest first with a keyset cursor, reads one row
 * and requeues it. Every read returns the same column order, which scanDelivery decodes.
 */
#include "webhook/postgres_store.hpp"

#include <string_view>
#include <utility>

#include "base/encoding.hpp"

namespace velmo::webhook {
namespace {

// An empty app_id is stored as NULL through NULLIF, and reads turn NULL back into an empty string
// with COALESCE.
constexpr std::string_view kEnqueue =
    "INSERT INTO webhook_deliveries (id, event_id, event_type, realm_id, app_id, url, "
    "target_host, payload, attempts, next_attempt_at, created_at) "
    "VALUES ($1, $2, $3, $4, NULLIF($5, '')::uuid, $6, $7, $8, $9, $10, $11)";
// Taking the row and moving its next attempt to the end of the lease is one statement: the
// row lock of FOR UPDATE is held only for its duration, and the lease is what keeps other
// workers and replicas off the row afterwards.
constexpr std::string_view kClaimNext =
    "UPDATE webhook_deliveries SET next_attempt_at = $2 WHERE id = ("
    "SELECT id FROM webhook_deliveries "
    "WHERE delivered_at IS NULL AND failed_at IS NULL AND next_attempt_at <= $1 "
    "AND NOT (target_host = ANY($3)) "
    "ORDER BY next_attempt_at LIMIT 1 FOR UPDATE SKIP LOCKED) "
    "RETURNING id, event_id, event_type, realm_id, COALESCE(app_id::text, ''), url, "
    "target_host, payload, attempts, next_attempt_at, delivered_at, failed_at, "
    "COALESCE(last_error, ''), last_status, created_at";
// If the lease has already passed to another claim, $2 no longer matches and no row changes. Exec
// still succeeds, so the caller gets OK either way.
constexpr std::string_view kMarkDelivered =
    "UPDATE webhook_deliveries SET delivered_at = $3, last_status = $4, last_error = NULL "
    "WHERE id = $1 AND next_attempt_at = $2 AND delivered_at IS NULL AND failed_at IS NULL";
// Uses the same token guard as kMarkDelivered. A non-null $7 finishes the row as failed, which
// removes it from claiming.
constexpr std::string_view kReschedule =
    "UPDATE webhook_deliveries SET attempts = $3, next_attempt_at = $4, last_error = $5, "
    "last_status = $6, failed_at = $7 "
    "WHERE id = $1 AND next_attempt_at = $2 AND delivered_at IS NULL AND failed_at IS NULL";
// An empty $2 means any status. The cursor compares (created_at, id) as a row, in the same order
// as the ORDER BY, so rows sharing a created_at are split by id and none is skipped or repeated. A
// NULL $3 starts from the newest row.
constexpr std::string_view kList =
    "SELECT id, event_id, event_type, realm_id, COALESCE(app_id::text, ''), url, target_host, "
    "payload, attempts, next_attempt_at, delivered_at, failed_at, COALESCE(last_error, ''), "
    "last_status, created_at FROM webhook_deliveries WHERE app_id = $1 "
    "AND ($2 = '' OR ($2 = 'delivered' AND delivered_at IS NOT NULL) "
    "OR ($2 = 'failed' AND failed_at IS NOT NULL) "
    "OR ($2 = 'pending' AND delivered_at IS NULL AND failed_at IS NULL)) "
    "AND ($3::timestamptz IS NULL OR (created_at, id) < ($3, $4::uuid)) "
    "ORDER BY created_at DESC, id DESC LIMIT $5";
// Matching on app_id as well makes another app's row look missing.
constexpr std::string_view kGet =
    "SELECT id, event_id, event_type, realm_id, COALESCE(app_id::text, ''), url, target_host, "
    "payload, attempts, next_attempt_at, delivered_at, failed_at, COALESCE(last_error, ''), "
    "last_status, created_at FROM webhook_deliveries WHERE app_id = $1 AND id = $2";
// Makes the row due now and unfinished again; attempts and last_error keep their values.
constexpr std::string_view kRequeue =
    "UPDATE webhook_deliveries SET next_attempt_at = $3, delivered_at = NULL, failed_at = NULL "
    "WHERE app_id = $1 AND id = $2";
// Counts pending rows across all apps, not just one.
constexpr std::string_view kCountPending =
    "SELECT count(*) FROM webhook_deliveries WHERE delivered_at IS NULL AND failed_at IS NULL";
// A row is delivered or failed, never both (a retry clears both), so the coalesce is when it
// finished; the expression is indexed. SKIP LOCKED lets several replicas share the work.
constexpr std::string_view kDeleteFinished =
    "DELETE FROM webhook_deliveries WHERE id IN (SELECT id FROM webhook_deliveries "
    "WHERE COALESCE(delivered_at, failed_at) < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)";

// Drops the command result, since callers only need success or the error.
Status execStatus(const velmo::Result<db::Result>& r) { return r.ok() ? OkStatus() : r.status(); }

// The scan order must match the column list of every SELECT and RETURNING above. attempts and
// last_status arrive as 32-bit values and are widened into the Delivery fields.
Status scanDelivery(db::Rows& rows, Delivery& d) {
  db::Bytes payload;
  int32_t attempts = 0;
  int32_t last_status = 0;
  VELMO_RETURN_IF_ERROR(rows.Scan(
      d.id, d.event_id, d.event_type, d.realm_id, d.app_id, d.url, d.target_host, payload, attempts,
      d.next_attempt_at, d.delivered_at, d.failed_at, d.last_error, last_status, d.created_at));
  d.payload = std::move(payload.data);
  d.attempts = attempts;
  d.last_status = last_status;
  return OkStatus();
}

Result<std::vector<Delivery>> collect(velmo::Result<db::Rows> rows) {
  return db::CollectRows<Delivery>(std::move(rows), scanDelivery);
}

}  // namespace

std::unique_ptr<Store> NewPostgresStore(db::Connection& conn) {
  return std::make_unique<postgresStore>(conn);
}

Result<std::optional<Delivery>> postgresStore::ClaimNext(
    const Context& ctx, TimePoint now, TimePoint lease_until,
    const std::vector<std::string>& busy_hosts) {
  // kClaimNext has LIMIT 1, so at most one row comes back; none means nothing is due outside the
  // busy hosts.
  VELMO_ASSIGN_OR_RETURN(std::vector<Delivery> rows,
                         collect(conn_.Query(ctx, kClaimNext, {now, lease_until, busy_hosts})));
  if (rows.empty()) return std::optional<Delivery>();
  return std::optional<Delivery>(std::move(rows.front()));
}

Status postgresStore::Enqueue(const Context& ctx, const Delivery& d) {
  const db::Bytes payload{d.payload};
  return execStatus(
      conn_.Exec(ctx, kEnqueue,
                 {d.id, d.event_id, d.event_type, d.realm_id, d.app_id, d.url, d.target_host,
                  payload, d.attempts, d.next_attempt_at, d.created_at}));
}

Status postgresStore::MarkDelivered(const Context& ctx, const Delivery& claimed, TimePoint at,
                                    int64_t status) {
  return execStatus(
      conn_.Exec(ctx, kMarkDelivered, {claimed.id, claimed.next_attempt_at, at, status}));
}

Status postgresStore::Reschedule(const Context& ctx, const Delivery& claimed, int64_t attempts,
                                 TimePoint next_attempt_at, const std::string& last_error,
                                 int64_t last_status, std::optional<TimePoint> failed_at) {
  return execStatus(conn_.Exec(ctx, kReschedule,
                               {claimed.id, claimed.next_attempt_at, attempts, next_attempt_at,
                                last_error, last_status, failed_at}));
}

Result<std::vector<Delivery>> postgresStore::List(const Context& ctx, const DeliveryQuery& q) {
  // An app id that is not a UUID is answered with an empty list and never reaches the database.
  if (!IsUUID(q.app_id)) return std::vector<Delivery>();
  // When no status filter is given, the empty string is sent, which kList reads as any status.
  const std::string_view status = q.status ? StatusText(*q.status) : std::string_view();
  std::optional<TimePoint> after_time;
  std::optional<std::string> after_id;
  if (q.after) {
    // A cursor whose id is not a UUID likewise yields an empty page.
    if (!IsUUID(q.after->second)) return std::vector<Delivery>();
    after_time = q.after->first;
    after_id = q.after->second;
  }
  return collect(conn_.Query(ctx, kList, {q.app_id, status, after_time, after_id, q.limit}));
}

Result<Delivery> postgresStore::Get(const Context& ctx, const std::string& app_id,
                                    const std::string& id) {
  // Malformed ids cannot match any row, so they answer not found without a query.
  if (!IsUUID(app_id) || !IsUUID(id)) return ErrDeliveryNotFound;
  VELMO_ASSIGN_OR_RETURN(std::vector<Delivery> rows, collect(conn_.Query(ctx, kGet, {app_id, id})));
  if (rows.empty()) return ErrDeliveryNotFound;
  return std::move(rows.front());
}

Status postgresStore::Requeue(const Context& ctx, const std::string& app_id, const std::string& id,
                              TimePoint now) {
  if (!IsUUID(app_id) || !IsUUID(id)) return ErrDeliveryNotFound;
  VELMO_ASSIGN_OR_RETURN(db::Result r, conn_.Exec(ctx, kRequeue, {app_id, id, now}));
  // No row updated means the id is unknown or belongs to another app, and both report not found.
  if (r.RowsAffected() == 0) return ErrDeliveryNotFound;
  return OkStatus();
}

Result<int64_t> postgresStore::CountPending(const Context& ctx) {
  return db::ScanInt64(conn_.QueryRow(ctx, kCountPending));
}

Result<int64_t> postgresStore::DeleteFinished(const Context& ctx, TimePoint cutoff, int64_t limit) {
  return db::RowsAffected(conn_.Exec(ctx, kDeleteFinished, {cutoff, limit}));
}

// A value outside the three enumerators falls back to "pending".
std::string_view StatusText(DeliveryStatus status) {
  switch (status) {
    case DeliveryStatus::kPending:
      return "pending";
    case DeliveryStatus::kDelivered:
      return "delivered";
    case DeliveryStatus::kFailed:
      return "failed";
  }
  return "pending";
}

}  // namespace velmo::webhook
