#include "admin/admin.hpp"

#include <optional>

#include "base/encoding.hpp"
#include "identity/errors.hpp"
#include "identity/identity.hpp"
#include "identity/password.hpp"
#include "identity/postgres_store.hpp"

namespace velmo::admin {

namespace {

constexpr std::string_view kSelectConsoleRealms =
    "SELECT id FROM realm WHERE owner_identity_id IS NULL ORDER BY created_at, id";
constexpr std::string_view kInsertConsoleRealm =
    "INSERT INTO realm (name, owner_identity_id, registration_enabled) "
    "VALUES ($1, NULL, false) RETURNING id";
constexpr std::string_view kIsConsoleRealm =
    "SELECT count(*) FROM realm WHERE id = $1 AND owner_identity_id IS NULL";

velmo::Result<std::vector<std::string>> consoleRealms(const Context& ctx, db::Connection& conn) {
  auto rows = conn.Query(ctx, kSelectConsoleRealms);
  if (!rows.ok()) return rows.status();
  std::vector<std::string> ids;
  while (rows->Next()) {
    std::string id;
    if (Status s = rows->Scan(id); !s.ok()) return s;
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

velmo::Result<ConsoleRealm> CreateConsoleRealm(const Context& ctx, db::Connection& conn,
                                               std::string_view name) {
  auto existing = consoleRealms(ctx, conn);
  if (!existing.ok()) return existing.status();
  if (!existing->empty()) return ConsoleRealm{existing->front(), false};
  ConsoleRealm realm{"", true};
  if (Status s = conn.QueryRow(ctx, kInsertConsoleRealm, {name}).Scan(realm.ID); !s.ok()) {
    return s;
  }
  return realm;
}

velmo::Result<std::string> CreateConsoleAccount(const Context& ctx, db::Connection& conn,
                                                const identity::PasswordHasher& hasher,
                                                const Clock& clock, std::string_view realm_id,
                                                std::string_view email, std::string_view password) {
  if (password.empty()) return ErrEmptyPassword;
  if (Status s = identity::CheckNewPassword(password); !s.ok()) return s;
  const std::optional<std::string_view> clean_email = identity::CleanEmail(email);
  if (!clean_email) return identity::ErrInvalidEmail;
  std::string realm(realm_id);
  if (realm.empty()) {
    auto realms = consoleRealms(ctx, conn);
    if (!realms.ok()) return realms.status();
    if (realms->empty()) return ErrNoConsoleRealm;
    if (realms->size() > 1) return ErrConsoleRealmAmbiguous;
    realm = realms->front();
  } else {
    if (!IsUUID(realm)) return ErrNotConsoleRealm;
    int64_t n = 0;
    if (Status s = conn.QueryRow(ctx, kIsConsoleRealm, {realm}).Scan(n); !s.ok()) return s;
    if (n == 0) return ErrNotConsoleRealm;
  }
  auto hash = hasher.Hash(password);
  if (!hash.ok()) return hash.status();

  identity::Identity account;
  account.ID = NewUUID();
  account.RealmID = realm;
  account.Email = std::string(*clean_email);
  account.PasswordHash = std::move(hash).value();
  account.CreatedAt = clock.Now();
  auto store = identity::NewPostgresStore(conn);
  if (Status s = store->Create(ctx, account); !s.ok()) return s;
  // The operator vouches for the address.
  if (auto v = store->SetEmailVerified(ctx, realm, account.ID); !v.ok()) return v.status();
  return account.ID;
}

}  // namespace velmo::admin
