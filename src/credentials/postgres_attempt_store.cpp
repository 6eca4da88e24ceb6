// The lockout table in PostgreSQL. Each operation is one upsert that reads the key's row, decides
// and writes under the row's lock, so checks arriving at several servers at once are counted
// one after the other; the decision is written to the row and returned with it.
#include "credentials/postgres_attempt_store.hpp"

#include <memory>

namespace velmo::credentials {
namespace {

// $1 key, $2 now, $3 failures allowed, $4 reservations made before it are void.
// Locked: failures at the limit and the lock not yet over. Busy: the live reservations already
// cover every failure the key has left (one at a time once a lock has lapsed).
#define VELMO_LOCKED \
  "COALESCE(a.failures >= $3::bigint AND a.locked_until > $2::timestamptz, false)"
#define VELMO_LIVE "(CASE WHEN a.reserved_at < $4::timestamptz THEN 0 ELSE a.in_progress END)"
#define VELMO_BUSY "(" VELMO_LIVE " >= GREATEST($3::bigint - a.failures, 1))"
constexpr std::string_view kReserveAttempt =
    "INSERT INTO login_attempt AS a"
    " (key, failures, in_progress, locked_until, last_seen, reserved_at, verdict, just_locked)"
    " VALUES ($1, 0, 1, NULL, $2::timestamptz, $2::timestamptz, 0, false)"
    " ON CONFLICT (key) DO UPDATE SET"
    " verdict = CASE WHEN " VELMO_LOCKED " THEN 1 WHEN " VELMO_BUSY
    " THEN 2 ELSE 0 END,"
    " in_progress = CASE WHEN " VELMO_LOCKED " OR " VELMO_BUSY " THEN " VELMO_LIVE
    " ELSE " VELMO_LIVE
    " + 1 END,"
    " reserved_at = CASE WHEN " VELMO_LOCKED " OR " VELMO_BUSY
    " THEN a.reserved_at"
    " ELSE $2::timestamptz END,"
    " last_seen = $2::timestamptz"
    " RETURNING verdict";
#undef VELMO_BUSY
#undef VELMO_LIVE

// $1 key, $2 now, $3 failed, $4 failures allowed, $5 the end of a lock starting now.
constexpr std::string_view kFinishAttempt =
    "INSERT INTO login_attempt AS a"
    " (key, failures, in_progress, locked_until, last_seen, reserved_at, verdict, just_locked)"
    " VALUES ($1, CASE WHEN $3::boolean THEN 1 ELSE 0 END, 0,"
    " CASE WHEN $3::boolean AND 1 >= $4::bigint THEN $5::timestamptz END,"
    " $2::timestamptz, $2::timestamptz, 0, $3::boolean AND 1 >= $4::bigint)"
    " ON CONFLICT (key) DO UPDATE SET"
    " in_progress = GREATEST(a.in_progress - 1, 0),"
    " failures = a.failures + CASE WHEN $3::boolean THEN 1 ELSE 0 END,"
    " locked_until = CASE WHEN $3::boolean AND a.failures + 1 >= $4::bigint THEN $5::timestamptz"
    " ELSE a.locked_until END,"
    " just_locked = $3::boolean AND a.failures + 1 >= $4::bigint AND NOT "
    "COALESCE(a.failures >= $4::bigint AND a.locked_until > $2::timestamptz, false),"
    " last_seen = $2::timestamptz"
    " RETURNING just_locked";
#undef VELMO_LOCKED

// $1 quiet since before it, $2 reservations made before it are void.
constexpr std::string_view kDeleteQuietAttempts =
    "DELETE FROM login_attempt WHERE last_seen < $1 AND (in_progress = 0 OR reserved_at < $2)";

class postgresAttemptStore final : public AttemptStore {
 public:
  postgresAttemptStore(db::Connection& conn, int64_t allowed_failures,
                       std::chrono::nanoseconds lockout_duration)
      : conn_(conn),
        allowed_failures_(allowed_failures),
        lockout_duration_(std::chrono::duration_cast<TimePoint::duration>(lockout_duration)) {}

  Result<AttemptVerdict> Reserve(const Context& ctx, const LockoutKey& key,
                                 TimePoint now) override {
    const db::Bytes k = bytes(key);
    const TimePoint void_before = now - kLockoutReservationTimeout;
    int64_t verdict = 0;
    if (Status s = conn_.QueryRow(ctx, kReserveAttempt, {k, now, allowed_failures_, void_before})
                       .Scan(verdict);
        !s.ok()) {
      return s;
    }
    switch (verdict) {
      case 0:
        return AttemptVerdict::kReserved;
      case 1:
        return AttemptVerdict::kLocked;
      default:
        return AttemptVerdict::kBusy;
    }
  }

  Result<bool> Finish(const Context& ctx, const LockoutKey& key, bool failed,
                      TimePoint now) override {
    const db::Bytes k = bytes(key);
    const TimePoint until = now + lockout_duration_;
    bool locked = false;
    if (Status s = conn_.QueryRow(ctx, kFinishAttempt, {k, now, failed, allowed_failures_, until})
                       .Scan(locked);
        !s.ok()) {
      return s;
    }
    return locked;
  }

  Status Cleanup(const Context& ctx, TimePoint now) override {
    const TimePoint quiet_since = now - lockout_duration_;
    const TimePoint void_before = now - kLockoutReservationTimeout;
    return conn_.Exec(ctx, kDeleteQuietAttempts, {quiet_since, void_before}).status();
  }

 private:
  static db::Bytes bytes(const LockoutKey& key) {
    return db::Bytes{std::string(reinterpret_cast<const char*>(key.data()), key.size())};
  }

  db::Connection& conn_;
  const int64_t allowed_failures_;
  const TimePoint::duration lockout_duration_;
};

}  // namespace

std::unique_ptr<AttemptStore> NewPostgresAttemptStore(db::Connection& conn,
                                                      int64_t allowed_failures,
                                                      std::chrono::nanoseconds lockout_duration) {
  return std::make_unique<postgresAttemptStore>(conn, allowed_failures, lockout_duration);
}

}  // namespace velmo::credentials
