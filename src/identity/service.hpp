// The identity service: the rules around identities. Self-registration with its realm toggle and
// its enumeration-safe answer, password hashing, the password check at sign-in, password change
// and reset, erasure with password confirmation, and plain reads and single-field updates.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/errors.hpp"
#include "identity/identity.hpp"
#include "identity/password.hpp"
#include "identity/reader.hpp"
#include "identity/store.hpp"

namespace velmo::identity {

// The longest page SearchInRealm serves.
inline constexpr int kMaxPageLimit = 200;

// A page of a search with the opaque cursor of the next one (empty on the last page).
struct CursorPage {
  std::vector<Identity> identities;
  std::string next_cursor;
  int64_t total = 0;
};

// Whether a realm accepts self-registration.
class Realms {
 public:
  virtual ~Realms() = default;
  // The realm's registration toggle: false for a realm id that names no realm, so that such a
  // realm answers like a closed one. Fails when the lookup fails. Safe for concurrent use.
  virtual Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) = 0;
};

// Sends the registration emails. Safe for concurrent use.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Queues the address-verification email for a newly registered identity. Fails with the
  // failure to queue it (the registration then fails and leaves nothing).
  virtual Status SendVerification(const Context& ctx, std::string_view realm_id,
                                  std::string_view identity_id, std::string_view email) = 0;
  // The advisory for an address that already has an account in the realm. Failures are logged
  // by the implementation and never returned.
  virtual void SendAccountExists(const Context& ctx, std::string_view realm_id,
                                 std::string_view email) = 0;
};

// Queues identity events for the realm's apps. Safe for concurrent use.
class Events {
 public:
  virtual ~Events() = default;
  // Fails with the failure to queue the event (the registration then fails and leaves nothing).
  virtual Status IdentityRegistered(const Context& ctx, std::string_view realm_id,
                                    std::string_view identity_id, std::string_view email) = 0;
};

// Runs the writes of one change of an identity in one database transaction, together with the
// mail and the events that report it.
class Transactions {
 public:
  virtual ~Transactions() = default;
  // Calls `body` with a store, a notifier and an event sink all bound to one new transaction of
  // a change in `realm_id`, and commits when it returns ok; otherwise, or when the commit fails,
  // nothing they wrote stays. Returns the first failure. Safe for concurrent use.
  virtual Status Run(
      const Context& ctx, std::string_view realm_id,
      const std::function<Status(Store& store, Notifier& notifier, Events& events)>& body) = 0;
};

// The views of the service its callers hold, each implemented by Service below.

// Self-registration into a realm.
class Registrar {
 public:
  virtual ~Registrar() = default;
  // Registers the address in the realm. Succeeds alike for a new address and for one the realm
  // already holds. Fails with ErrInvalidEmail, ErrPasswordPolicy, ErrRegistrationDisabled (also
  // for a realm that does not exist), or any other error (a store failure). Safe to call from
  // many threads.
  virtual Status Register(const Context& ctx, std::string_view realm_id, std::string_view email,
                          std::string_view password) = 0;
};

// The profile of an app's end user, read within the app's realm.
class AppProfileReader {
 public:
  virtual ~AppProfileReader() = default;
  // The identity with this id in the realm; ErrNotFound when the realm holds no such identity.
  // Safe to call from many threads.
  virtual Result<Identity> GetInRealm(const Context& ctx, std::string_view realm_id,
                                      std::string_view id) = 0;
};

// The display name of an app's end user.
class AppProfileWriter {
 public:
  virtual ~AppProfileWriter() = default;
  // Stores `full_name` as given (empty clears it) and returns the updated identity; ErrNotFound
  // when the realm holds no such identity. Safe to call from many threads.
  virtual Result<Identity> SetFullName(const Context& ctx, std::string_view realm_id,
                                       std::string_view id, std::string_view full_name) = 0;
};

// The identity operations the console's administration needs, all limited to one realm: an
// identity of another realm is ErrNotFound. Safe to call from many threads.
class Admin {
 public:
  virtual ~Admin() = default;
  // A new identity with this email and password, taken as given. Fails with ErrEmailTaken, a
  // hashing error (a password over 72 bytes) or a store error.
  virtual Result<Identity> AdminCreate(const Context& ctx, std::string_view realm_id,
                                       std::string_view email, std::string_view password) = 0;
  // Deletes the identity with its sessions. Fails with ErrNotFound or another error.
  virtual Status Delete(const Context& ctx, std::string_view realm_id, std::string_view id) = 0;
  virtual Result<Identity> GetInRealm(const Context& ctx, std::string_view realm_id,
                                      std::string_view id) = 0;
  // Every identity of the realm, oldest first.
  virtual Result<std::vector<Identity>> ListInRealm(const Context& ctx,
                                                    std::string_view realm_id) = 0;
  // A page of the realm's identities whose email contains `email_contains` in any letter case;
  // the page's cursor continues the search. Fails with ErrInvalidCursor.
  virtual Result<CursorPage> SearchInRealm(const Context& ctx, std::string_view realm_id,
                                           std::string_view email_contains, int limit,
                                           std::string_view cursor) = 0;
  // A new password without asking for the old one, in two steps so that the hash is made before
  // a transaction that stores it begins: HashNewPassword fails with ErrPasswordPolicy or a
  // hashing error; SetPasswordHash stores the hash and ends no session (ErrNotFound).
  virtual Result<std::string> HashNewPassword(const Context& ctx, std::string_view realm_id,
                                              std::string_view new_password) = 0;
  virtual Result<Identity> SetPasswordHash(const Context& ctx, std::string_view realm_id,
                                           std::string_view id, std::string_view hash) = 0;
  virtual Result<Identity> SetDisabled(const Context& ctx, std::string_view realm_id,
                                       std::string_view id, bool disabled) = 0;
  // Changes the address, clearing the verified flag when it differs; fails with ErrEmailTaken.
  virtual Result<Identity> SetEmail(const Context& ctx, std::string_view realm_id,
                                    std::string_view id, std::string_view email) = 0;
};

// Keeps no mutable state: safe for concurrent use as long as its collaborators are. Every
// operation that names an identity by id answers ErrNotFound for an id that is not a UUID, without
// asking the store (the column is a uuid), and a list of a realm id that is not a UUID is empty.
// Every email taken from a caller goes through CleanEmail: it is stored and looked up trimmed, with
// its letter case kept (the store ignores case when comparing); the service never logs an email
// address or a password. Log lines go to the request logger of the context.
class Service final : public Reader,
                      public Registrar,
                      public AppProfileReader,
                      public AppProfileWriter,
                      public Admin {
 public:
  // Holds references only; every argument must outlive the service. `hasher` makes the hashes of
  // new passwords (bcrypt cost 10 in production).
  Service(Store& store, Realms& realms, Notifier& notifier, Events& events, const Clock& clock,
          const PasswordHasher& hasher);

  // From now on a registration writes the identity, its verification mail and its event through
  // `tx`, in one transaction; `tx` must outlive the service. Call before the service is shared.
  void UseTransactions(Transactions& tx) { tx_ = &tx; }

  // The same service over `store` (bound to a transaction the caller runs and commits), opening
  // no transaction of its own. `store` must outlive the copy.
  Service On(Store& store) const;

  // Self-registration. Fails with ErrInvalidEmail for an address CleanEmail refuses or
  // ErrPasswordPolicy (both before anything else), then with ErrHashOverloaded, before anything
  // is read, when the hashing queue is full; with ErrRegistrationDisabled when the realm's toggle
  // is off or the realm does not exist, with the toggle's own error when it cannot be read, with
  // a hashing error or a store error. An address already registered in the realm succeeds like a
  // new one: the owner gets an advisory email instead, and the existing identity is not touched.
  Status Register(const Context& ctx, std::string_view realm_id, std::string_view email,
                  std::string_view password) override;

  // The identity of the realm with this email and password. Every failure (no such address, wrong
  // password, disabled identity, store failure) is ErrInvalidCredentials, at the same bcrypt cost,
  // except ErrHashOverloaded when the hashing queue is full (checked before the store is read).
  // An unverified identity authenticates.
  Result<Identity> Authenticate(const Context& ctx, std::string_view realm_id,
                                std::string_view email, std::string_view password);

  // Creates an identity without toggle, email or event. Fails with ErrInvalidEmail,
  // ErrPasswordPolicy, a hashing error or the store's error (ErrEmailTaken).
  Result<Identity> AdminCreate(const Context& ctx, std::string_view realm_id,
                               std::string_view email, std::string_view password) override;

  // A page of the realm's identities whose email contains `email_contains` (any letter case),
  // by creation time, at most `limit` (1 to kMaxPageLimit) of them, starting after `cursor` (empty:
  // from the first). The page's cursor, empty on the last page, continues the same search. Fails
  // with ErrInvalidCursor or the store's error.
  Result<CursorPage> SearchInRealm(const Context& ctx, std::string_view realm_id,
                                   std::string_view email_contains, int limit,
                                   std::string_view cursor) override;

  // Store pass-throughs: the store's result and error unchanged. FindByRealmEmail answers
  // ErrNotFound for an address CleanEmail refuses.
  Result<std::vector<Identity>> ListInRealm(const Context& ctx, std::string_view realm_id) override;
  Result<Identity> GetInRealm(const Context& ctx, std::string_view realm_id,
                              std::string_view id) override;
  Result<Identity> Get(const Context& ctx, std::string_view id) override;
  Result<Identity> FindByRealmEmail(const Context& ctx, std::string_view realm_id,
                                    std::string_view email);
  // Fails with ErrInvalidEmail for an address CleanEmail refuses. Clears email_verified when the
  // address changes (nobody has proven the new one) and sends nothing.
  Result<Identity> SetEmail(const Context& ctx, std::string_view realm_id, std::string_view id,
                            std::string_view email) override;
  Result<Identity> SetDisabled(const Context& ctx, std::string_view realm_id, std::string_view id,
                               bool disabled) override;
  // No trimming or length limit here; the endpoint applies those.
  Result<Identity> SetFullName(const Context& ctx, std::string_view realm_id, std::string_view id,
                               std::string_view full_name) override;
  Result<Identity> MarkEmailVerified(const Context& ctx, std::string_view realm_id,
                                     std::string_view id);
  Status Delete(const Context& ctx, std::string_view realm_id, std::string_view id) override;

  // The parts of a password change that precede its write, so that a caller can write the new
  // hash in a transaction of its own without holding it open while bcrypt runs:
  // HashNewPassword fails with ErrPasswordPolicy (before anything else) or a hashing error;
  // CheckPassword returns the identity when `password` is its password, failing with ErrNotFound
  // or ErrInvalidCredentials; CheckPasswordChange is ChangePassword without the write, and
  // returns the new hash; SetPasswordHash stores a hash so made (ErrNotFound).
  Result<std::string> HashNewPassword(const Context& ctx, std::string_view realm_id,
                                      std::string_view new_password) override;
  Result<Identity> CheckPassword(const Context& ctx, std::string_view realm_id, std::string_view id,
                                 std::string_view password);
  Result<std::string> CheckPasswordChange(const Context& ctx, std::string_view realm_id,
                                          std::string_view id, std::string_view current_password,
                                          std::string_view new_password);
  Result<Identity> SetPasswordHash(const Context& ctx, std::string_view realm_id,
                                   std::string_view id, std::string_view hash) override;

  // Sets a new password without asking for the old one. Fails with ErrPasswordPolicy (before
  // anything else), a hashing error or ErrNotFound. Ending sessions is the caller's part.
  Result<Identity> ResetPassword(const Context& ctx, std::string_view realm_id, std::string_view id,
                                 std::string_view new_password);

  // Replaces the password after checking the current one. Fails with ErrPasswordPolicy for the
  // new password (before the current one is checked), the store's read error
  // (ErrNotFound), ErrInvalidCredentials for a wrong current password, a hashing error, or the
  // update's error.
  Status ChangePassword(const Context& ctx, std::string_view realm_id, std::string_view id,
                        std::string_view current_password, std::string_view new_password);

  // Deletes the identity after checking its password and returns the email it had. Fails with the
  // read error (ErrNotFound), ErrInvalidCredentials, or the delete's error (ErrOwnsRealms).
  Result<std::string> EraseWithPassword(const Context& ctx, std::string_view realm_id,
                                        std::string_view id, std::string_view current_password);

 private:
  // Hashes a new password; logs a failure.
  Result<std::string> hashPassword(const Context& ctx, std::string_view realm_id,
                                   std::string_view password);
  // A new identity of the realm (id, email, hash, creation time), not yet stored.
  Identity newIdentity(std::string_view realm_id, std::string_view email, std::string hash) const;

  Store& store_;
  Realms& realms_;
  Notifier& notifier_;
  Events& events_;
  const Clock& clock_;
  const PasswordHasher& hasher_;
  Transactions* tx_ = nullptr;
};

}  // namespace velmo::identity
