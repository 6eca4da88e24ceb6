#include "admin/admin.hpp"

#include <optional>

#include "base/encoding.hpp"
#include "identity/errors.hpp"
#include "identity/identity.hpp"
#include "identity/password.hpp"
#include "identity/postgres_store.hpp"
#include "registry/postgres_store.hpp"

namespace velmo::admin {

namespace {

constexpr std::string_view kInsertConsoleRealm =
    "INSERT INTO realm (name, owner_identity_id, registration_enabled) "
    "VALUES ($1, NULL, false) RETURNING id";
constexpr std::string_view kCountConsoleAccounts =
    "SELECT count(*) FROM identity i JOIN realm r ON r.id = i.realm_id "
    "WHERE r.owner_identity_id IS NULL";
constexpr std::string_view kIsConsoleRealm =
    "SELECT count(*) FROM realm WHERE id = $1 AND owner_identity_id IS NULL";

velmo::Result<std::vector<std::string>> consoleRealms(const Context& ctx, db::Connection& conn) {
  auto realms = registry::NewPostgresRealmStore(conn)->ListConsoleRealms(ctx);
  if (!realms.ok()) return realms.status();
  std::vector<std::string> ids;
  for (registry::Realm& realm : *realms) ids.push_back(std::move(realm.ID));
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

velmo::Result<FirstAccount> EnsureFirstConsoleAccount(const Context& ctx, db::Connection& conn,
                                                      const identity::PasswordHasher& hasher,
                                                      const Clock& clock, std::string_view email) {
  int64_t accounts = 0;
  if (Status s = conn.QueryRow(ctx, kCountConsoleAccounts).Scan(accounts); !s.ok()) return s;
  if (accounts > 0) return FirstAccount{};
  auto realm = CreateConsoleRealm(ctx, conn, "Console");
  if (!realm.ok()) return realm.status();
  // 12 random bytes: 96 bits, 16 characters that survive copying from a terminal.
  FirstAccount first{true, realm->ID, std::string(email), Base64URLEncode(RandomBytes(12))};
  auto id =
      CreateConsoleAccount(ctx, conn, hasher, clock, first.RealmID, first.Email, first.Password);
  if (!id.ok()) return id.status();
  return first;
}

}  // namespace velmo::admin
