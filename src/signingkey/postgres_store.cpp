#include "signingkey/postgres_store.hpp"

#include "signingkey/errors.hpp"

namespace velmo::signingkey {
namespace {

constexpr std::string_view kSelectKeys =
    "SELECT ring, kid, state, private_key, sealed, created_at, promoted_at, retired_at "
    "FROM signing_key ORDER BY ring, created_at, kid";
// The partial unique index on the ring's current key turns a second first key into no row.
constexpr std::string_view kInsertCurrent =
    "INSERT INTO signing_key (kid, ring, state, private_key, sealed, created_at, promoted_at) "
    "VALUES ($1, $2, 'current', $3, $4, $5, $5) ON CONFLICT DO NOTHING";
constexpr std::string_view kInsertStaged =
    "INSERT INTO signing_key (kid, ring, state, private_key, sealed, created_at) "
    "VALUES ($1, $2, 'staged', $3, $4, $5)";
// One fixed key for every server on the database: promotions never interleave.
constexpr std::string_view kLockRings = "SELECT pg_advisory_xact_lock(7301950062)";
constexpr std::string_view kRetireReplaced =
    "UPDATE signing_key c SET state = 'retired', retired_at = $1 "
    "WHERE c.state = 'current' AND EXISTS (SELECT 1 FROM signing_key s "
    "WHERE s.ring = c.ring AND s.state = 'staged' AND s.created_at <= $2)";
constexpr std::string_view kPromoteStaged =
    "UPDATE signing_key SET state = 'current', promoted_at = $1 "
    "WHERE state = 'staged' AND created_at <= $2";
constexpr std::string_view kDeleteExpired =
    "DELETE FROM signing_key WHERE state = 'retired' AND retired_at <= $1";

constexpr std::string_view kUniqueViolation = "23505";

Result<State> parseState(std::string_view name) {
  for (State s : {State::kStaged, State::kCurrent, State::kRetired}) {
    if (StateName(s) == name) return s;
  }
  return Status::Message("signingkey: unknown key state \"" + std::string(name) + "\"");
}

}  // namespace

Result<std::vector<StoredKey>> postgresStore::List(const Context& ctx) {
  auto rows = conn_.Query(ctx, kSelectKeys);
  if (!rows.ok()) return rows.status();
  std::vector<StoredKey> out;
  while (rows->Next()) {
    StoredKey k;
    std::string ring, state;
    db::Bytes key;
    if (Status s =
            rows->Scan(ring, k.KeyID, state, key, k.Sealed, k.Created, k.Promoted, k.Retired);
        !s.ok()) {
      return s;
    }
    auto r = ParseRing(ring);
    if (!r.ok()) return r.status();
    auto st = parseState(state);
    if (!st.ok()) return st.status();
    k.KeyRing = *r;
    k.KeyState = *st;
    k.PrivateKey = std::move(key.data);
    out.push_back(std::move(k));
  }
  return out;
}

Result<bool> postgresStore::InsertCurrent(const Context& ctx, const StoredKey& key) {
  const db::Bytes pk{key.PrivateKey};
  auto r = conn_.Exec(ctx, kInsertCurrent,
                      {key.KeyID, RingName(key.KeyRing), pk, key.Sealed, key.Created});
  if (!r.ok()) return r.status();
  return r->RowsAffected() == 1;
}

Status postgresStore::InsertStaged(const Context& ctx, const StoredKey& key) {
  const db::Bytes pk{key.PrivateKey};
  auto r = conn_.Exec(ctx, kInsertStaged,
                      {key.KeyID, RingName(key.KeyRing), pk, key.Sealed, key.Created});
  if (!r.ok()) {
    if (r.status().code() == kUniqueViolation) return ErrAlreadyStaged;
    return r.status();
  }
  return OkStatus();
}

Result<int64_t> postgresStore::Advance(const Context& ctx, TimePoint now,
                                       TimePoint promote_created_before,
                                       TimePoint remove_retired_before) {
  auto begun = conn_.Begin(ctx);
  if (!begun.ok()) return begun.status();
  db::Connection& tx = **begun;
  if (auto r = tx.Exec(ctx, kLockRings); !r.ok()) return r.status();
  // A failure leaves the handle to roll back when it goes out of scope.
  auto retired = tx.Exec(ctx, kRetireReplaced, {now, promote_created_before});
  if (!retired.ok()) return retired.status();
  auto promoted = tx.Exec(ctx, kPromoteStaged, {now, promote_created_before});
  if (!promoted.ok()) return promoted.status();
  // The deletion's count is not needed before the commit; it rides in the same round trip.
  const db::Statement last[] = {{kDeleteExpired, {remove_retired_before}}};
  if (Status s = tx.ExecThenCommit(ctx, last); !s.ok()) return s;
  return retired->RowsAffected() + promoted->RowsAffected();
}

}  // namespace velmo::signingkey
