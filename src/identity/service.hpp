// The identity service: the rules around identities. Self-registration with its realm toggle and
// its enumeration-safe answer, password hashing, the password check at sign-in, password change
// and reset, erasure with password confirmation, and plain reads and single-field updates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/errors.hpp"
#include "identity/identity.hpp"
#include "identity/password.hpp"
#include "identity/store.hpp"

namespace velmo::identity {

// The longest page SearchInRealm serves.
inline constexpr int kMaxPageLimit = 200;

// A page of a search with the opaque cursor of the next one (empty on the last page).
struct CursorPage {
  std::vector<Identity> Identities;
  std::string NextCursor;
  int64_t Total = 0;
};

// Whether a realm accepts self-registration.
class Realms {
 public:
  virtual ~Realms() = default;
  // The realm's registration toggle: false for a realm id that names no realm, so that such a
  // realm answers like a closed one. Fails when the lookup fails. Safe for concurrent use.
  virtual Result<bool> RegistrationEnabled(const Context& ctx, std::string_view realm_id) = 0;
};

// Sends the registration emails. Failures are logged by the implementation and never returned.
// Safe for concurrent use.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // The address-verification email for a newly registered identity.
  virtual void SendVerification(const Context& ctx, std::string_view realm_id,
                                std::string_view identity_id, std::string_view email) = 0;
  // The advisory for an address that already has an account in the realm.
  virtual void SendAccountExists(const Context& ctx, std::string_view realm_id,
                                 std::string_view email) = 0;
};

// Queues identity events for the realm's apps. Failures are logged by the implementation and
// never returned. Safe for concurrent use.
class Events {
 public:
  virtual ~Events() = default;
  virtual void IdentityRegistered(const Context& ctx, std::string_view realm_id,
                                  std::string_view identity_id, std::string_view email) = 0;
};

// Keeps no mutable state: safe for concurrent use as long as its collaborators are. Every
// operation that names an identity by id answers ErrNotFound for an id that is not a UUID, without
// asking the store (the column is a uuid), and a list of a realm id that is not a UUID is empty.
// Every email taken from a caller goes through CleanEmail: it is stored and looked up trimmed, with
// its letter case kept (the store ignores case when comparing); the service never logs an email
// address or a password. Log lines go to the request logger of the context.
class Service {
 public:
  // Holds references only; every argument must outlive the service. `hasher` makes the hashes of
  // new passwords (bcrypt cost 10 in production).
  Service(Store& store, Realms& realms, Notifier& notifier, Events& events, const Clock& clock,
          const PasswordHasher& hasher);

  // Self-registration. Fails with ErrInvalidEmail for an address CleanEmail refuses or
  // ErrPasswordPolicy (both before anything else), then with ErrHashOverloaded, before anything
  // is read, when the hashing queue is full; with ErrRegistrationDisabled when the realm's toggle
  // is off or the realm does not exist, with the toggle's own error when it cannot be read, with
  // a hashing error or a store error. An address already registered in the realm succeeds like a
  // new one: the owner gets an advisory email instead, and the existing identity is not touched.
  Status Register(const Context& ctx, std::string_view realm_id, std::string_view email,
                  std::string_view password);

  // The identity of the realm with this email and password. Every failure (no such address, wrong
  // password, disabled identity, store failure) is ErrInvalidCredentials, at the same bcrypt cost,
  // except ErrHashOverloaded when the hashing queue is full (checked before the store is read).
  // An unverified identity authenticates.
  Result<Identity> Authenticate(const Context& ctx, std::string_view realm_id,
                                std::string_view email, std::string_view password);

  // Creates an identity without toggle, email or event. Fails with ErrInvalidEmail,
  // ErrPasswordPolicy, a hashing error or the store's error (ErrEmailTaken).
  Result<Identity> AdminCreate(const Context& ctx, std::string_view realm_id,
                               std::string_view email, std::string_view password);

  // A page of the realm's identities whose email contains `email_contains` (any letter case),
  // by creation time, at most `limit` (1 to kMaxPageLimit) of them, starting after `cursor` (empty:
  // from the first). The page's cursor, empty on the last page, continues the same search. Fails
  // with ErrInvalidCursor or the store's error.
  Result<CursorPage> SearchInRealm(const Context& ctx, std::string_view realm_id,
                                   std::string_view email_contains, int limit,
                                   std::string_view cursor);

  // Store pass-throughs: the store's result and error unchanged. FindByRealmEmail answers
  // ErrNotFound for an address CleanEmail refuses.
  Result<std::vector<Identity>> ListInRealm(const Context& ctx, std::string_view realm_id);
  Result<Identity> GetInRealm(const Context& ctx, std::string_view realm_id, std::string_view id);
  Result<Identity> Get(const Context& ctx, std::string_view id);
  Result<Identity> FindByRealmEmail(const Context& ctx, std::string_view realm_id,
                                    std::string_view email);
  // Fails with ErrInvalidEmail for an address CleanEmail refuses. Clears EmailVerified when the
  // address changes (nobody has proven the new one) and sends nothing.
  Result<Identity> SetEmail(const Context& ctx, std::string_view realm_id, std::string_view id,
                            std::string_view email);
  Result<Identity> SetDisabled(const Context& ctx, std::string_view realm_id, std::string_view id,
                               bool disabled);
  // No trimming or length limit here; the endpoint applies those.
  Result<Identity> SetFullName(const Context& ctx, std::string_view realm_id, std::string_view id,
                               std::string_view full_name);
  Result<Identity> MarkEmailVerified(const Context& ctx, std::string_view realm_id,
                                     std::string_view id);
  Status Delete(const Context& ctx, std::string_view realm_id, std::string_view id);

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
};

}  // namespace velmo::identity
