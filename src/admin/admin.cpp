/*
 * Seeds the ownerless console realm and its accounts on one caller-supplied connection, mixing raw
 * SQL with the registry and identity Postgres stores. CreateConsoleRealm reuses the first listed
 * console realm or inserts one. CreateConsoleAccount validates input, resolves the target realm
 * and stores an identity already marked verified. EnsureFirstConsoleAccount chains both with a
 * generated password, but only while no ownerless realm holds an account.
 */
#include "admin/admin.hpp"

#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "identity/errors.hpp"
#include "identity/identity.hpp"
#include "identity/password.hpp"
#include "identity/postgres_store.hpp"
#include "registry/postgres_store.hpp"
#include "registry/service.hpp"

namespace velmo::admin {

namespace {

// A NULL owner is what the other queries here treat as a console realm.
constexpr std::string_view kInsertConsoleRealm =
    "INSERT INTO realm (name, owner_identity_id, registration_enabled) "
    "VALUES ($1, NULL, false) RETURNING id";
// Counts accounts across all ownerless realms together.
constexpr std::string_view kCountConsoleAccounts =
    "SELECT count(*) FROM identity i JOIN realm r ON r.id = i.realm_id "
    "WHERE r.owner_identity_id IS NULL";
// Gives 0 alike for a missing id and for a realm that has an owner.
constexpr std::string_view kIsConsoleRealm =
    "SELECT count(*) FROM realm WHERE id = $1 AND owner_identity_id IS NULL";

velmo::Result<std::vector<std::string>> consoleRealms(const Context& ctx, db::Connection& conn) {
  VELMO_ASSIGN_OR_RETURN(auto realms,
                         registry::NewPostgresRealmStore(conn)->ListConsoleRealms(ctx));
  return registry::RealmIDs(std::move(realms));
}

}  // namespace

velmo::Result<ConsoleRealm> CreateConsoleRealm(const Context& ctx, db::Connection& conn,
                                               std::string_view name) {
  VELMO_ASSIGN_OR_RETURN(auto existing, consoleRealms(ctx, conn));
  // `name` is ignored once a realm exists; with several, the first listed one wins.
  if (!existing.empty()) return ConsoleRealm{existing.front(), false};
  ConsoleRealm realm{"", true};
  VELMO_RETURN_IF_ERROR(conn.QueryRow(ctx, kInsertConsoleRealm, {name}).Scan(realm.id));
  return realm;
}

velmo::Result<std::string> CreateConsoleAccount(const Context& ctx, db::Connection& conn,
                                                const identity::PasswordHasher& hasher,
                                                const Clock& clock, std::string_view realm_id,
                                                std::string_view email, std::string_view password) {
  // Tested first so an empty value gets its own error instead of the policy one.
  if (password.empty()) return ErrEmptyPassword;
  VELMO_RETURN_IF_ERROR(identity::CheckNewPassword(password));
  const std::optional<std::string_view> clean_email = identity::CleanEmail(email);
  if (!clean_email) return identity::ErrInvalidEmail;
  std::string realm(realm_id);
  if (realm.empty()) {
    VELMO_ASSIGN_OR_RETURN(auto realms, consoleRealms(ctx, conn));
    if (realms.empty()) return ErrNoConsoleRealm;
    if (realms.size() > 1) return ErrConsoleRealmAmbiguous;
    realm = realms.front();
  } else {
    // A non-UUID id fails like an unknown realm, without a query.
    if (!IsUUID(realm)) return ErrNotConsoleRealm;
    int64_t n = 0;
    VELMO_RETURN_IF_ERROR(conn.QueryRow(ctx, kIsConsoleRealm, {realm}).Scan(n));
    if (n == 0) return ErrNotConsoleRealm;
  }
  // The costly hash runs only after every check and lookup has passed.
  VELMO_ASSIGN_OR_RETURN(std::string hash, hasher.Hash(password));

  identity::Identity account;
  account.id = NewUUID();
  account.realm_id = realm;
  account.email = std::string(*clean_email);
  account.password_hash = std::move(hash);
  account.created_at = clock.Now();
  auto store = identity::NewPostgresStore(conn);
  VELMO_RETURN_IF_ERROR(store->Create(ctx, account));
  // The operator vouches for the address.
  VELMO_RETURN_IF_ERROR(store->SetEmailVerified(ctx, realm, account.id));
  return account.id;
}

velmo::Result<FirstAccount> EnsureFirstConsoleAccount(const Context& ctx, db::Connection& conn,
                                                      const identity::PasswordHasher& hasher,
                                                      const Clock& clock, std::string_view email) {
  int64_t accounts = 0;
  VELMO_RETURN_IF_ERROR(conn.QueryRow(ctx, kCountConsoleAccounts).Scan(accounts));
  if (accounts > 0) return FirstAccount{};
  VELMO_ASSIGN_OR_RETURN(auto realm, CreateConsoleRealm(ctx, conn, "Console"));
  // 12 random bytes: 96 bits, 16 characters that survive copying from a terminal.
  FirstAccount first{true, realm.id, std::string(email), Base64URLEncode(RandomBytes(12))};
  // Passing the realm id explicitly avoids ErrConsoleRealmAmbiguous when several empty console
  // realms exist.
  auto id =
      CreateConsoleAccount(ctx, conn, hasher, clock, first.realm_id, first.email, first.password);
  // A realm created above stays when the account was not stored; a later call finds no account and
  // reuses that realm.
  if (!id.ok()) return id.status();
  return first;
}

}  // namespace velmo::admin
