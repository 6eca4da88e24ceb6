#include "registry/postgres_store.hpp"

#include <utility>

#include "registry/errors.hpp"

namespace velmo::registry {
namespace {

constexpr std::string_view kInsertRealm =
    "INSERT INTO realm (name, owner_identity_id) VALUES ($1, $2) RETURNING id";
constexpr std::string_view kInsertApp =
    "INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6)";
constexpr std::string_view kInsertAPIKey =
    "INSERT INTO api_key (app_id, hash, label) VALUES ($1, $2, $3)";
// An owner's app names are kept distinct by a check under a lock rather than a unique index:
// databases made before the rule may already hold duplicates (and keep them), while every write
// of a name from now on takes the owner's lock for its transaction, so two creations or renames
// of one owner are judged one after the other. The two-key form keeps these locks apart from any
// one-key advisory lock.
constexpr std::string_view kLockOwnerNames =
    "SELECT pg_advisory_xact_lock(1701, hashtext($1::text))";
constexpr std::string_view kNameTaken =
    "SELECT EXISTS (SELECT 1 FROM app WHERE owner_identity_id = $1 AND lower(name) = lower($2) "
    "AND id <> $3)";
constexpr std::string_view kSelectAppOwner = "SELECT owner_identity_id FROM app WHERE id = $1";

constexpr std::string_view kSelectAppByID =
    "SELECT id, realm_id, owner_identity_id, name, COALESCE(webhook_url, ''), redirect_uris, "
    "created_at, client_type, require_pkce FROM app WHERE id = $1";
constexpr std::string_view kSelectAppByRealmID =
    "SELECT id, realm_id, owner_identity_id, name, COALESCE(webhook_url, ''), redirect_uris, "
    "created_at, client_type, require_pkce FROM app WHERE realm_id = $1 ORDER BY created_at LIMIT "
    "1";
constexpr std::string_view kListAppsByRealmID =
    "SELECT id, realm_id, owner_identity_id, name, COALESCE(webhook_url, ''), redirect_uris, "
    "created_at, client_type, require_pkce FROM app WHERE realm_id = $1 ORDER BY created_at";
constexpr std::string_view kListAppsByOwner =
    "SELECT id, realm_id, owner_identity_id, name, COALESCE(webhook_url, ''), redirect_uris, "
    "created_at, client_type, require_pkce FROM app WHERE owner_identity_id = $1 ORDER BY "
    "created_at";
constexpr std::string_view kSelectRegistrationEnabled =
    "SELECT registration_enabled FROM realm WHERE id = $1";
// A NULL parameter keeps the column's value: only the members the caller gave change.
constexpr std::string_view kUpdateApp =
    "UPDATE app SET redirect_uris = COALESCE($2, redirect_uris), "
    "webhook_url = COALESCE($3, webhook_url), client_type = COALESCE($4, client_type), "
    "require_pkce = COALESCE($5, require_pkce), name = COALESCE($6, name) WHERE id = $1 "
    "RETURNING id, realm_id, owner_identity_id, name, COALESCE(webhook_url, ''), redirect_uris, "
    "created_at, client_type, require_pkce";
constexpr std::string_view kDeleteApp = "DELETE FROM app WHERE id = $1";

constexpr std::string_view kListRealmsByOwner =
    "SELECT r.id, r.name, COALESCE(r.owner_identity_id::text, ''), r.registration_enabled, "
    "(SELECT count(*) FROM app a WHERE a.realm_id = r.id), r.created_at "
    "FROM realm r WHERE r.owner_identity_id = $1 ORDER BY r.created_at";
constexpr std::string_view kListConsoleRealms =
    "SELECT r.id, r.name, '', r.registration_enabled, "
    "(SELECT count(*) FROM app a WHERE a.realm_id = r.id), r.created_at "
    "FROM realm r WHERE r.owner_identity_id IS NULL ORDER BY r.created_at, r.id";
constexpr std::string_view kSelectRealm =
    "SELECT r.id, r.name, COALESCE(r.owner_identity_id::text, ''), r.registration_enabled, "
    "(SELECT count(*) FROM app a WHERE a.realm_id = r.id), r.created_at "
    "FROM realm r WHERE r.id = $1";
constexpr std::string_view kUpdateRealm =
    "UPDATE realm AS r SET registration_enabled = COALESCE($2, r.registration_enabled), "
    "name = COALESCE($3, r.name) WHERE r.id = $1 "
    "RETURNING r.id, r.name, COALESCE(r.owner_identity_id::text, ''), r.registration_enabled, "
    "(SELECT count(*) FROM app a WHERE a.realm_id = r.id), r.created_at";
constexpr std::string_view kDeleteRealm = "DELETE FROM realm WHERE id = $1";

constexpr std::string_view kForeignKeyViolation = "23503";

Status scanRow(auto& source, App& out) {
  return source.Scan(out.id, out.realm_id, out.owner_identity_id, out.name, out.webhook_url,
                     out.redirect_uris, out.created_at, out.client_type, out.require_pkce);
}

Status scanRow(auto& source, Realm& out) {
  return source.Scan(out.id, out.name, out.owner_identity_id, out.registration_enabled,
                     out.app_count, out.created_at);
}

// Inside transaction `tx`: waits for the owner's name lock, then fails with ErrNameTaken when
// another app of the owner than `app_id` is called `name`.
Status lockFreeName(const Context& ctx, db::Connection& tx, std::string_view owner_id,
                    std::string_view name, std::string_view app_id) {
  VELMO_RETURN_IF_ERROR(tx.Exec(ctx, kLockOwnerNames, {owner_id}));
  bool taken = false;
  VELMO_RETURN_IF_ERROR(tx.QueryRow(ctx, kNameTaken, {owner_id, name, app_id}).Scan(taken));
  return taken ? Status(ErrNameTaken) : OkStatus();
}

// The single-row reads and updates: no row is the package's not-found.
template <typename T>
Result<T> scanOne(db::Row row) {
  T out;
  if (Status s = scanRow(row, out); !s.ok()) {
    if (Is(s, db::ErrNoRows)) return ErrNotFound;
    return s;
  }
  return out;
}

template <typename T>
Result<std::vector<T>> scanAll(velmo::Result<db::Rows> rows) {
  return db::CollectRows<T>(std::move(rows), [](db::Rows& r, T& item) { return scanRow(r, item); });
}

}  // namespace

std::unique_ptr<AppStore> NewPostgresAppStore(db::Connection& conn) {
  return std::make_unique<postgresAppStore>(conn);
}

std::unique_ptr<RealmStore> NewPostgresRealmStore(db::Connection& conn) {
  return std::make_unique<postgresRealmStore>(conn);
}

Status postgresAppStore::Create(const Context& ctx, App& app, std::string_view api_key_hash,
                                std::string_view api_key_label) {
  VELMO_ASSIGN_OR_RETURN(auto tx, conn_.Begin(ctx));
  // Any early return destroys the handle unclosed, which rolls the transaction back.
  db::Connection& conn = *tx;
  VELMO_RETURN_IF_ERROR(lockFreeName(ctx, conn, app.owner_identity_id, app.name, app.id));
  std::string realm_id;
  VELMO_RETURN_IF_ERROR(
      conn.QueryRow(ctx, kInsertRealm, {app.name, app.owner_identity_id}).Scan(realm_id));
  // The app and its first key go with the commit in one round trip. Any failure there, the
  // commit's own included, is returned: an app that was not stored is never reported as made.
  const db::Statement writes[] = {
      {kInsertApp,
       {app.id, realm_id, app.owner_identity_id, app.name, app.redirect_uris, app.created_at}},
      {kInsertAPIKey, {app.id, api_key_hash, api_key_label}},
  };
  VELMO_RETURN_IF_ERROR(conn.ExecThenCommit(ctx, writes));
  app.realm_id = std::move(realm_id);
  return OkStatus();
}

Result<App> postgresAppStore::GetByID(const Context& ctx, std::string_view id) {
  return scanOne<App>(conn_.QueryRow(ctx, kSelectAppByID, {id}));
}

Result<App> postgresAppStore::GetByRealmID(const Context& ctx, std::string_view realm_id) {
  return scanOne<App>(conn_.QueryRow(ctx, kSelectAppByRealmID, {realm_id}));
}

Result<std::vector<App>> postgresAppStore::ListByOwner(const Context& ctx,
                                                       std::string_view owner_id) {
  return scanAll<App>(conn_.Query(ctx, kListAppsByOwner, {owner_id}));
}

Result<std::vector<App>> postgresAppStore::ListByRealmID(const Context& ctx,
                                                         std::string_view realm_id) {
  return scanAll<App>(conn_.Query(ctx, kListAppsByRealmID, {realm_id}));
}

Result<bool> postgresAppStore::RegistrationEnabled(const Context& ctx, std::string_view realm_id) {
  bool enabled = false;
  if (Status s = conn_.QueryRow(ctx, kSelectRegistrationEnabled, {realm_id}).Scan(enabled);
      !s.ok()) {
    if (Is(s, db::ErrNoRows)) return ErrNotFound;
    return s;
  }
  return enabled;
}

Result<App> postgresAppStore::Update(const Context& ctx, std::string_view id,
                                     const AppPatch& patch) {
  if (!patch.name) {
    return scanOne<App>(conn_.QueryRow(ctx, kUpdateApp,
                                       {id, patch.redirect_uris, patch.webhook_url,
                                        patch.client_type, patch.require_pkce, std::nullopt}));
  }
  // A rename is judged under the owner's name lock (see kLockOwnerNames). The owner of an app
  // never changes, so reading it before the lock is safe.
  VELMO_ASSIGN_OR_RETURN(auto tx, conn_.Begin(ctx));
  db::Connection& conn = *tx;
  std::string owner;
  if (Status s = conn.QueryRow(ctx, kSelectAppOwner, {id}).Scan(owner); !s.ok()) {
    if (Is(s, db::ErrNoRows)) return ErrNotFound;
    return s;
  }
  VELMO_RETURN_IF_ERROR(lockFreeName(ctx, conn, owner, *patch.name, id));
  // The commit's outcome is reported, not just logged; the answer is read after it.
  const db::Statement update[] = {
      {kUpdateApp,
       {id, patch.redirect_uris, patch.webhook_url, patch.client_type, patch.require_pkce,
        patch.name}},
  };
  VELMO_RETURN_IF_ERROR(conn.ExecThenCommit(ctx, update));
  return GetByID(ctx, id);
}

Status postgresAppStore::Delete(const Context& ctx, std::string_view id) {
  auto r = conn_.Exec(ctx, kDeleteApp, {id});
  return r.ok() ? OkStatus() : r.status();
}

Result<std::vector<Realm>> postgresRealmStore::ListByOwner(const Context& ctx,
                                                           std::string_view owner_id) {
  return scanAll<Realm>(conn_.Query(ctx, kListRealmsByOwner, {owner_id}));
}

Result<std::vector<Realm>> postgresRealmStore::ListConsoleRealms(const Context& ctx) {
  return scanAll<Realm>(conn_.Query(ctx, kListConsoleRealms));
}

Result<Realm> postgresRealmStore::Get(const Context& ctx, std::string_view realm_id) {
  return scanOne<Realm>(conn_.QueryRow(ctx, kSelectRealm, {realm_id}));
}

Result<Realm> postgresRealmStore::Update(const Context& ctx, std::string_view realm_id,
                                         const RealmPatch& patch) {
  return scanOne<Realm>(
      conn_.QueryRow(ctx, kUpdateRealm, {realm_id, patch.registration_enabled, patch.name}));
}

Status postgresRealmStore::Delete(const Context& ctx, std::string_view realm_id) {
  auto r = conn_.Exec(ctx, kDeleteRealm, {realm_id});
  if (!r.ok()) {
    if (r.status().code() == kForeignKeyViolation) return ErrRealmNotEmpty;
    return r.status();
  }
  return OkStatus();
}

}  // namespace velmo::registry
