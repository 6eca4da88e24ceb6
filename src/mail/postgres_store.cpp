/*
 * Implements Store with one SQL statement per method, on a connection that may be the pool or a
 * transaction. A claim is an UPDATE that moves the chosen row's next_attempt_at to the lease end
 * and returns the row. MarkSent and Reschedule only match a row that still carries that exact
 * value and is neither sent nor failed, so a worker whose lease was taken over changes nothing.
 */
#include "mail/postgres_store.hpp"

#include <string_view>
#include <utility>

namespace velmo::mail {
namespace {

constexpr std::string_view kEnqueue =
    "INSERT INTO mail_outbox (id, recipient, subject, body, request_id, attempts, "
    "next_attempt_at, created_at) VALUES ($1, $2, $3, $4, $5, 0, $6, $7)";
constexpr std::string_view kWriteEmpty =
    "INSERT INTO mail_outbox (id, recipient, subject, body, attempts, next_attempt_at, sent_at, "
    "created_at) VALUES ($1, '', '', '', 0, now(), now(), now())";
constexpr std::string_view kErase = "DELETE FROM mail_outbox WHERE id = $1";
// The row lock of FOR UPDATE lasts only for the statement; the lease keeps other workers and
// replicas off the row afterwards, and frees it again if this one dies.
constexpr std::string_view kClaimNext =
    "UPDATE mail_outbox SET next_attempt_at = $2 WHERE id = ("
    "SELECT id FROM mail_outbox WHERE sent_at IS NULL AND failed_at IS NULL "
    "AND next_attempt_at <= $1 ORDER BY next_attempt_at LIMIT 1 FOR UPDATE SKIP LOCKED) "
    "RETURNING id, recipient, subject, body, request_id, attempts, next_attempt_at, sent_at, "
    "failed_at, COALESCE(last_error, ''), created_at";
// The body goes once it is no longer needed: it holds single-use links.
constexpr std::string_view kMarkSent =
    "UPDATE mail_outbox SET sent_at = $3, body = '', last_error = NULL "
    "WHERE id = $1 AND next_attempt_at = $2 AND sent_at IS NULL AND failed_at IS NULL";
// The body is cleared only when failed_at is given, that is, when the failure is final; a retry
// keeps the body for the next send.
constexpr std::string_view kReschedule =
    "UPDATE mail_outbox SET attempts = $3, next_attempt_at = $4, last_error = $5, "
    "failed_at = $6, body = CASE WHEN $6::timestamptz IS NULL THEN body ELSE '' END "
    "WHERE id = $1 AND next_attempt_at = $2 AND sent_at IS NULL AND failed_at IS NULL";
constexpr std::string_view kCountPending =
    "SELECT count(*) FROM mail_outbox WHERE sent_at IS NULL AND failed_at IS NULL";
// A row is sent or failed, never both; the coalesce is indexed.
constexpr std::string_view kDeleteFinished =
    "DELETE FROM mail_outbox WHERE id IN (SELECT id FROM mail_outbox "
    "WHERE COALESCE(sent_at, failed_at) < $1 LIMIT $2 FOR UPDATE SKIP LOCKED)";

// Keeps only success or the error, dropping the command's result.
Status execStatus(const velmo::Result<db::Result>& r) { return r.ok() ? OkStatus() : r.status(); }

}  // namespace

// attempts starts at 0; sent_at, failed_at and last_error are not written.
Status postgresStore::Enqueue(const Context& ctx, const Message& m) {
  return execStatus(
      conn_.Exec(ctx, kEnqueue,
                 {m.id, m.to, m.subject, m.body, m.request_id, m.next_attempt_at, m.created_at}));
}

Status postgresStore::WriteEmpty(const Context& ctx, const std::string& id) {
  return execStatus(conn_.Exec(ctx, kWriteEmpty, {id}));
}

Status postgresStore::Erase(const Context& ctx, const std::string& id) {
  return execStatus(conn_.Exec(ctx, kErase, {id}));
}

Result<std::optional<Message>> postgresStore::ClaimNext(const Context& ctx, TimePoint now,
                                                        TimePoint lease_until) {
  // The statement returns the row as updated, so next_attempt_at comes back as lease_until, the
  // value that MarkSent and Reschedule later match on.
  VELMO_ASSIGN_OR_RETURN(db::Rows rows, conn_.Query(ctx, kClaimNext, {now, lease_until}));
  // No row means nothing is due, or every due row is locked by another claim at this moment.
  if (!rows.Next()) return std::optional<Message>();
  Message m;
  int32_t attempts = 0;
  VELMO_RETURN_IF_ERROR(rows.Scan(m.id, m.to, m.subject, m.body, m.request_id, attempts,
                                  m.next_attempt_at, m.sent_at, m.failed_at, m.last_error,
                                  m.created_at));
  // attempts is scanned as a 32-bit integer and then widened into the message.
  m.attempts = attempts;
  return std::optional<Message>(std::move(m));
}

Status postgresStore::MarkSent(const Context& ctx, const Message& claimed, TimePoint at) {
  // When the lease has passed to another claim, no row changes and the call still succeeds.
  return execStatus(conn_.Exec(ctx, kMarkSent, {claimed.id, claimed.next_attempt_at, at}));
}

Status postgresStore::Reschedule(const Context& ctx, const Message& claimed, int64_t attempts,
                                 TimePoint next_attempt_at, const std::string& last_error,
                                 std::optional<TimePoint> failed_at) {
  return execStatus(conn_.Exec(
      ctx, kReschedule,
      {claimed.id, claimed.next_attempt_at, attempts, next_attempt_at, last_error, failed_at}));
}

Result<int64_t> postgresStore::CountPending(const Context& ctx) {
  return db::ScanInt64(conn_.QueryRow(ctx, kCountPending));
}

Result<int64_t> postgresStore::DeleteFinished(const Context& ctx, TimePoint cutoff, int64_t limit) {
  // The number of rows the DELETE removed, at most limit per call.
  return db::RowsAffected(conn_.Exec(ctx, kDeleteFinished, {cutoff, limit}));
}

}  // namespace velmo::mail
