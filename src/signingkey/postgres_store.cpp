/*
 * Keeps signing keys in PostgreSQL's signing_key table. List reads every row in ring and age order
 * and parses ring and state text into enums. The two inserts add a ring's first current key or its
 * next staged key. Advance runs one transaction under an advisory lock: it retires each current
 * key that a ripe staged key replaces, promotes the staged key, and deletes expired retired keys.
 */
#include "signingkey/postgres_store.hpp"

#include "signingkey/errors.hpp"

namespace velmo::signingkey {
namespace {

// kid breaks ties between keys created at the same instant, so the order is deterministic.
constexpr std::string_view kSelectKeys =
    "SELECT ring, kid, state, private_key, sealed, created_at, promoted_at, retired_at "
    "FROM signing_key ORDER BY ring, created_at, kid";
// The partial unique index on the ring's current key turns a second first key into no row.
constexpr std::string_view kInsertCurrent =
    "INSERT INTO signing_key (kid, ring, state, private_key, sealed, created_at, promoted_at) "
    "VALUES ($1, $2, 'current', $3, $4, $5, $5) ON CONFLICT DO NOTHING";
// A second staged key in a ring comes back as a unique violation, which InsertStaged maps to
// ErrAlreadyStaged.
constexpr std::string_view kInsertStaged =
    "INSERT INTO signing_key (kid, ring, state, private_key, sealed, created_at) "
    "VALUES ($1, $2, 'staged', $3, $4, $5)";
// One fixed key for every server on the database: promotions never interleave.
constexpr std::string_view kLockRings = "SELECT pg_advisory_xact_lock(7301950062)";
// Must run before the promotion: afterwards the staged row is already current, so EXISTS would
// find nothing, and the ring would briefly hold two current keys against the unique index.
constexpr std::string_view kRetireReplaced =
    "UPDATE signing_key c SET state = 'retired', retired_at = $1 "
    "WHERE c.state = 'current' AND EXISTS (SELECT 1 FROM signing_key s "
    "WHERE s.ring = c.ring AND s.state = 'staged' AND s.created_at <= $2)";
constexpr std::string_view kPromoteStaged =
    "UPDATE signing_key SET state = 'current', promoted_at = $1 "
    "WHERE state = 'staged' AND created_at <= $2";
// Keys retired by this same call carry retired_at = now, so they are deleted only when
// remove_retired_before is not earlier than now.
constexpr std::string_view kDeleteExpired =
    "DELETE FROM signing_key WHERE state = 'retired' AND retired_at <= $1";

// PostgreSQL's SQLSTATE for a unique violation.
constexpr std::string_view kUniqueViolation = "23505";

// An unknown state text fails the row with an error instead of mapping to some state.
Result<State> parseState(std::string_view name) {
  for (State s : {State::kStaged, State::kCurrent, State::kRetired}) {
    if (StateName(s) == name) return s;
  }
  return Status::Message("signingkey: unknown key state \"" + std::string(name) + "\"");
}

}  // namespace

Result<std::vector<StoredKey>> postgresStore::List(const Context& ctx) {
  return db::CollectRows<StoredKey>(
      conn_.Query(ctx, kSelectKeys), [](db::Rows& rows, StoredKey& k) {
        std::string ring, state;
        db::Bytes key;
        VELMO_RETURN_IF_ERROR(
            rows.Scan(ring, k.key_id, state, key, k.sealed, k.created, k.promoted, k.retired));
        VELMO_ASSIGN_OR_RETURN(k.key_ring, ParseRing(ring));
        VELMO_ASSIGN_OR_RETURN(k.key_state, parseState(state));
        k.private_key = std::move(key.data);
        return OkStatus();
      });
}

Result<bool> postgresStore::InsertCurrent(const Context& ctx, const StoredKey& key) {
  const db::Bytes pk{key.private_key};
  VELMO_ASSIGN_OR_RETURN(
      auto r, conn_.Exec(ctx, kInsertCurrent,
                         {key.key_id, RingName(key.key_ring), pk, key.sealed, key.created}));
  // Zero rows means ON CONFLICT skipped the insert because the ring already has a current key.
  return r.RowsAffected() == 1;
}

Status postgresStore::InsertStaged(const Context& ctx, const StoredKey& key) {
  const db::Bytes pk{key.private_key};
  auto r = conn_.Exec(ctx, kInsertStaged,
                      {key.key_id, RingName(key.key_ring), pk, key.sealed, key.created});
  if (!r.ok()) {
    if (r.status().code() == kUniqueViolation) return ErrAlreadyStaged;
    return r.status();
  }
  return OkStatus();
}

Result<int64_t> postgresStore::Advance(const Context& ctx, TimePoint now,
                                       TimePoint promote_created_before,
                                       TimePoint remove_retired_before) {
  VELMO_ASSIGN_OR_RETURN(auto begun, conn_.Begin(ctx));
  db::Connection& tx = *begun;
  // The transaction-level lock is held until commit or rollback, so a second server's Advance
  // waits here.
  VELMO_RETURN_IF_ERROR(tx.Exec(ctx, kLockRings));
  // A failure leaves the handle to roll back when it goes out of scope.
  VELMO_ASSIGN_OR_RETURN(auto retired,
                         tx.Exec(ctx, kRetireReplaced, {now, promote_created_before}));
  VELMO_ASSIGN_OR_RETURN(auto promoted,
                         tx.Exec(ctx, kPromoteStaged, {now, promote_created_before}));
  // The deletion's count is not needed before the commit; it rides in the same round trip.
  const db::Statement last[] = {{kDeleteExpired, {remove_retired_before}}};
  VELMO_RETURN_IF_ERROR(tx.ExecThenCommit(ctx, last));
  // Deletions are not counted: one ring promoting over its current key, with nothing staged in the
  // other, gives 1 + 1 = 2.
  return retired.RowsAffected() + promoted.RowsAffected();
}

}  // namespace velmo::signingkey
