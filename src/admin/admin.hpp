// Operator commands that the HTTP API deliberately does not offer: seeding the Console Realm
// (the realm of console accounts, which has no owner) and its console accounts.
// The velmo-admin executable (main.cpp) is a thin command line over these.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/password.hpp"
#include "servicekit/db/connection.hpp"

namespace velmo::admin {

// More than one realm without owner exists and the command needs to know which one.
inline constexpr Error ErrConsoleRealmAmbiguous{
    "several console realms exist; choose one with --realm"};
// No realm without owner exists yet.
inline constexpr Error ErrNoConsoleRealm{"no console realm exists; run create-console-realm first"};
// The given realm id names no console realm (none, or a realm that has an owner).
inline constexpr Error ErrNotConsoleRealm{"the realm is not a console realm"};
// An empty password was given.
inline constexpr Error ErrEmptyPassword{"the password must not be empty"};

struct ConsoleRealm {
  std::string id;
  bool created = false;  // false when an existing console realm was found
};

// Returns the console realm, creating it (named `name`, self-registration off) when no realm
// without owner exists yet. Repeating the command changes nothing.
velmo::Result<ConsoleRealm> CreateConsoleRealm(const Context& ctx, db::Connection& conn,
                                               std::string_view name);

// Creates a console account (email already verified) in the console realm `realm_id`, or in the
// only console realm when `realm_id` is empty. Returns the new identity's id. Fails with
// ErrEmptyPassword, identity::ErrPasswordPolicy, identity::ErrInvalidEmail (stored trimmed
// otherwise), the hasher's errors,
// identity::ErrEmailTaken, ErrNoConsoleRealm,
// ErrConsoleRealmAmbiguous or ErrNotConsoleRealm.
velmo::Result<std::string> CreateConsoleAccount(const Context& ctx, db::Connection& conn,
                                                const identity::PasswordHasher& hasher,
                                                const Clock& clock, std::string_view realm_id,
                                                std::string_view email, std::string_view password);

// What a first start found or made.
struct FirstAccount {
  bool created = false;  // false when a console account already existed; nothing else is set
  std::string realm_id;
  std::string email;
  std::string password;  // generated; shown to the operator once and stored only as a hash
};

// Makes sure someone can sign in to the console: when no console realm holds an account yet, it
// creates the console realm (when there is none) and one account `email` with a generated
// password of 16 characters. Repeating it changes nothing. Fails with the errors of
// CreateConsoleRealm and CreateConsoleAccount.
velmo::Result<FirstAccount> EnsureFirstConsoleAccount(const Context& ctx, db::Connection& conn,
                                                      const identity::PasswordHasher& hasher,
                                                      const Clock& clock, std::string_view email);

}  // namespace velmo::admin
