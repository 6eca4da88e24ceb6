/*
 * Implements the identity Store with one parameterised SQL statement per operation, each run on
 * the shared connection. Every lookup, listing and RETURNING update yields the same eight columns
 * in the same order, which scanIdentity binds to Identity's fields: single rows go through scanOne
 * and lists through scanIdentities. Database failures come back as statuses. No row becomes
 * ErrNotFound, a unique violation on insert or email change becomes ErrEmailTaken, a foreign-key
 * violation on delete becomes ErrOwnsRealms, and any other error passes through unchanged.
 */
#include "identity/postgres_store.hpp"

#include <utility>

#include "identity/errors.hpp"

namespace velmo::identity {
namespace {

// Only these five columns are written; email_verified, disabled and full_name take the table's
// defaults whatever the Identity holds.
constexpr std::string_view kInsertIdentity =
    "INSERT INTO identity (id, realm_id, email, password_hash, created_at) "
    "VALUES ($1, $2, $3, $4, $5)";
constexpr std::string_view kSelectByID =
    "SELECT id, realm_id, email, password_hash, email_verified, disabled, full_name, created_at "
    "FROM identity WHERE id = $1";
// lower() on both sides makes the lookup ignore letter case; the row still comes back with the
// email as it was stored.
constexpr std::string_view kSelectByRealmEmail =
    "SELECT id, realm_id, email, password_hash, email_verified, disabled, full_name, created_at "
    "FROM identity WHERE realm_id = $1 AND lower(email) = lower($2)";
// $1 is the id and $2 the realm, the reverse of GetInRealm's parameter order; the update and
// delete statements below keep the same order.
constexpr std::string_view kSelectInRealm =
    "SELECT id, realm_id, email, password_hash, email_verified, disabled, full_name, created_at "
    "FROM identity WHERE id = $1 AND realm_id = $2";
constexpr std::string_view kListByRealm =
    "SELECT id, realm_id, email, password_hash, email_verified, disabled, full_name, created_at "
    "FROM identity WHERE realm_id = $1 ORDER BY created_at";
// strpos rather than LIKE, so that % and _ in a search are plain characters.
constexpr std::string_view kSearchByRealm =
    "SELECT id, realm_id, email, password_hash, email_verified, disabled, full_name, created_at "
    "FROM identity WHERE realm_id = $1 AND strpos(lower(email), lower($2)) > 0 "
    "AND ($3::timestamptz IS NULL OR (created_at, id) > ($3::timestamptz, $4::uuid)) "
    "ORDER BY created_at, id LIMIT $5";
// Same filter as kSearchByRealm without the cursor or limit, so total counts every match in the
// realm, not only those after the cursor. An empty search string matches every identity, as the
// tests rely on.
constexpr std::string_view kCountByRealm =
    "SELECT count(*) FROM identity WHERE realm_id = $1 AND strpos(lower(email), lower($2)) > 0";
// The right-hand sides read the row as it was: a changed address is no longer verified.
constexpr std::string_view kUpdateEmail =
    "UPDATE identity SET email = $3, email_verified = (email_verified AND email = $3) "
    "WHERE id = $1 AND realm_id = $2 "
    "RETURNING id, realm_id, email, password_hash, email_verified, disabled, full_name, "
    "created_at";
constexpr std::string_view kSetDisabled =
    "UPDATE identity SET disabled = $3 WHERE id = $1 AND realm_id = $2 "
    "RETURNING id, realm_id, email, password_hash, email_verified, disabled, full_name, "
    "created_at";
constexpr std::string_view kUpdatePassword =
    "UPDATE identity SET password_hash = $3 WHERE id = $1 AND realm_id = $2 "
    "RETURNING id, realm_id, email, password_hash, email_verified, disabled, full_name, "
    "created_at";
constexpr std::string_view kUpdateFullName =
    "UPDATE identity SET full_name = $3 WHERE id = $1 AND realm_id = $2 "
    "RETURNING id, realm_id, email, password_hash, email_verified, disabled, full_name, "
    "created_at";
// Setting a flag that is already TRUE still matches the row, so a repeat call returns the row
// rather than ErrNotFound.
constexpr std::string_view kSetEmailVerified =
    "UPDATE identity SET email_verified = TRUE WHERE id = $1 AND realm_id = $2 "
    "RETURNING id, realm_id, email, password_hash, email_verified, disabled, full_name, "
    "created_at";
constexpr std::string_view kDeleteIdentity = "DELETE FROM identity WHERE id = $1 AND realm_id = $2";

// SQLSTATE codes, compared with the code of a failed statement's status.
constexpr std::string_view kUniqueViolation = "23505";
constexpr std::string_view kForeignKeyViolation = "23503";

// Binds the eight selected columns in order; every SELECT and RETURNING list above must keep
// exactly this column order, or fields are filled from the wrong columns.
template <typename Source>
Status scanIdentity(Source& source, Identity& out) {
  return source.Scan(out.id, out.realm_id, out.email, out.password_hash, out.email_verified,
                     out.disabled, out.full_name, out.created_at);
}

// scanOne: the single-row read shared by the lookups and the updates.
Result<Identity> scanOne(db::Row row) {
  Identity identity;
  if (Status s = scanIdentity(row, identity); !s.ok()) {
    // A lookup with no match, or an update whose id and realm match no row, returns no row, which
    // becomes ErrNotFound; other errors, such as an id that is not a UUID, pass through.
    if (Is(s, db::ErrNoRows)) return ErrNotFound;
    return s;
  }
  return identity;
}

// The update of the email can hit the (realm, email) constraint as well.
Result<Identity> mapUniqueViolation(Result<Identity> r) {
  // The violation surfaces from the row's Scan and scanOne passes it through untouched, so it is
  // recognised here by its code.
  if (!r.ok() && r.status().code() == kUniqueViolation) return ErrEmailTaken;
  return r;
}

}  // namespace

std::unique_ptr<Store> NewPostgresStore(db::Connection& conn) {
  return std::make_unique<postgresStore>(conn);
}

Status postgresStore::Create(const Context& ctx, const Identity& identity) {
  auto r = conn_.Exec(ctx, kInsertIdentity,
                      {identity.id, identity.realm_id, identity.email, identity.password_hash,
                       identity.created_at});
  if (!r.ok()) {
    // Only a unique violation is translated; a foreign-key violation from a realm that does not
    // exist passes through with its own code.
    if (r.status().code() == kUniqueViolation) return ErrEmailTaken;
    return r.status();
  }
  return OkStatus();
}

Result<Identity> postgresStore::GetByID(const Context& ctx, std::string_view id) {
  return scanOne(conn_.QueryRow(ctx, kSelectByID, {id}));
}

Result<Identity> postgresStore::GetByRealmEmail(const Context& ctx, std::string_view realm_id,
                                                std::string_view email) {
  return scanOne(conn_.QueryRow(ctx, kSelectByRealmEmail, {realm_id, email}));
}

Result<Identity> postgresStore::GetInRealm(const Context& ctx, std::string_view realm_id,
                                           std::string_view id) {
  return scanOne(conn_.QueryRow(ctx, kSelectInRealm, {id, realm_id}));
}

namespace {

Result<std::vector<Identity>> scanIdentities(Result<db::Rows> rows) {
  return db::CollectRows<Identity>(std::move(rows), scanIdentity<db::Rows>);
}

}  // namespace

Result<std::vector<Identity>> postgresStore::ListByRealm(const Context& ctx,
                                                         std::string_view realm_id) {
  return scanIdentities(conn_.Query(ctx, kListByRealm, {realm_id}));
}

Result<Page> postgresStore::SearchByRealm(const Context& ctx, std::string_view realm_id,
                                          const PageQuery& query) {
  std::optional<TimePoint> after_time;
  std::optional<std::string> after_id;
  // The cursor's time and id are set together, or both left empty for the first page, which the
  // query's IS NULL test selects.
  if (query.after) {
    after_time = query.after->created_at;
    after_id = query.after->id;
  }
  // One row beyond the page tells whether another page follows.
  const int64_t fetch = static_cast<int64_t>(query.limit) + 1;
  VELMO_ASSIGN_OR_RETURN(
      std::vector<Identity> rows,
      scanIdentities(conn_.Query(ctx, kSearchByRealm,
                                 {realm_id, query.email_contains, after_time, after_id, fetch})));
  Page page;
  page.identities = std::move(rows);
  // Example: limit 2 with four matches fetches three rows, drops the third and sets more; with
  // exactly two matches only two come back and more stays false.
  if (page.identities.size() > static_cast<size_t>(query.limit)) {
    page.identities.pop_back();
    page.more = true;
  }
  // Runs as a separate statement after the page query; if it fails, the whole call fails even
  // though the page was already read.
  if (Status s =
          conn_.QueryRow(ctx, kCountByRealm, {realm_id, query.email_contains}).Scan(page.total);
      !s.ok()) {
    return s;
  }
  return page;
}

Result<Identity> postgresStore::UpdateEmail(const Context& ctx, std::string_view realm_id,
                                            std::string_view id, std::string_view email) {
  // Mapped after scanOne, so a missing row still gives ErrNotFound while a clash with another
  // identity's address gives ErrEmailTaken.
  return mapUniqueViolation(scanOne(conn_.QueryRow(ctx, kUpdateEmail, {id, realm_id, email})));
}

Result<Identity> postgresStore::SetDisabled(const Context& ctx, std::string_view realm_id,
                                            std::string_view id, bool disabled) {
  return scanOne(conn_.QueryRow(ctx, kSetDisabled, {id, realm_id, disabled}));
}

Result<Identity> postgresStore::UpdatePassword(const Context& ctx, std::string_view realm_id,
                                               std::string_view id, std::string_view hash) {
  return scanOne(conn_.QueryRow(ctx, kUpdatePassword, {id, realm_id, hash}));
}

Result<Identity> postgresStore::UpdateFullName(const Context& ctx, std::string_view realm_id,
                                               std::string_view id, std::string_view full_name) {
  return scanOne(conn_.QueryRow(ctx, kUpdateFullName, {id, realm_id, full_name}));
}

Result<Identity> postgresStore::SetEmailVerified(const Context& ctx, std::string_view realm_id,
                                                 std::string_view id) {
  return scanOne(conn_.QueryRow(ctx, kSetEmailVerified, {id, realm_id}));
}

Status postgresStore::Delete(const Context& ctx, std::string_view realm_id, std::string_view id) {
  auto r = conn_.Exec(ctx, kDeleteIdentity, {id, realm_id});
  if (!r.ok()) {
    // Any foreign-key violation is reported as ErrOwnsRealms, and the row stays.
    if (r.status().code() == kForeignKeyViolation) return ErrOwnsRealms;
    return r.status();
  }
  // No row has this id in this realm, which includes an identity that lives in another realm.
  if (r->RowsAffected() == 0) return ErrNotFound;
  return OkStatus();
}

}  // namespace velmo::identity
