/*
 * Carries out the identity rules on top of an injected store, realm toggle lookup, mail notifier,
 * event sink, clock and password hasher. Emails from callers pass through CleanEmail, and ids pass
 * through IsUUID before any store call; a refused value gets an error without asking the store.
 * New passwords are checked against policy first and then hashed through hashPassword.
 * Registration writes the identity, its mail and its event through tx_ when UseTransactions has
 * set it; otherwise it writes through the service's own collaborators. Search pages carry a
 * base64url cursor that encodes the last identity's creation time and id.
 */
#include "identity/service.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::identity {
namespace {

// Compared against when the address is unknown, so that a miss costs one cost-10 bcrypt run like
// a wrong password does. Nobody knows the password it was made from.
constexpr std::string_view kDummyHash =
    "$2a$10$O4550n.k.gUCJD0grfg7be0shtczGeU1wPGjoP2SZDmq7z4W9Kzva";

logs::Field realmField(std::string_view realm_id) { return {"realm_id", realm_id}; }

}  // namespace

// tx_ keeps its null default here, so Register writes without a transaction until UseTransactions
// is called.
Service::Service(Store& store, Realms& realms, Notifier& notifier, Events& events,
                 const Clock& clock, const PasswordHasher& hasher)
    : store_(store),
      realms_(realms),
      notifier_(notifier),
      events_(events),
      clock_(clock),
      hasher_(hasher) {}

// Returns the hasher's result unchanged; a failure is only logged here, with the realm but not the
// password, and the caller still decides what to answer.
Result<std::string> Service::hashPassword(const Context& ctx, std::string_view realm_id,
                                          std::string_view password) {
  Result<std::string> hash = hasher_.Hash(password);
  if (!hash.ok()) {
    logs::FromContext(ctx).Error("Failed to hash password",
                                 {logs::Err(hash.status()), realmField(realm_id)});
  }
  return hash;
}

// The copy goes through the constructor, so tx_ starts null again. Register on the copy therefore
// calls its write body directly with `store` and the shared notifier and events.
Service Service::On(Store& store) const {
  return Service(store, realms_, notifier_, events_, clock_, hasher_);
}

// created_at comes from clock_; encodeCursor later turns this value into the microseconds of a
// search cursor.
Identity Service::newIdentity(std::string_view realm_id, std::string_view email,
                              std::string hash) const {
  Identity identity;
  identity.id = NewUUID();
  identity.realm_id = realm_id;
  identity.email = email;
  identity.password_hash = std::move(hash);
  identity.created_at = clock_.Now();
  return identity;
}

Status Service::Register(const Context& ctx, std::string_view realm_id, std::string_view raw_email,
                         std::string_view password) {
  // Cheap input checks come first, so malformed input never reaches the hashing queue or the
  // database.
  const std::optional<std::string_view> email = CleanEmail(raw_email);
  if (!email) return ErrInvalidEmail;
  VELMO_RETURN_IF_ERROR(CheckNewPassword(password));
  // The overload check runs before the realm toggle is read, so a full hashing queue costs no
  // database round trip.
  if (hasher_.Overloaded()) return ErrHashOverloaded;
  Result<bool> enabled = realms_.RegistrationEnabled(ctx, realm_id);
  if (!enabled.ok()) {
    logs::FromContext(ctx).Error("Failed to read registration toggle",
                                 {logs::Err(enabled.status()), realmField(realm_id)});
    return enabled.status();
  }
  if (!*enabled) return ErrRegistrationDisabled;

  // Hashing comes before the insert so that new and taken addresses cost the same.
  VELMO_ASSIGN_OR_RETURN(std::string hash, hashPassword(ctx, realm_id, password));

  Identity identity = newIdentity(realm_id, *email, std::move(hash));
  // The identity, its verification mail and its event are stored together or not at all.
  const auto write = [&](Store& store, Notifier& notifier, Events& events) -> Status {
    VELMO_RETURN_IF_ERROR(store.Create(ctx, identity));
    VELMO_RETURN_IF_ERROR(notifier.SendVerification(ctx, realm_id, identity.id, *email));
    return events.IdentityRegistered(ctx, realm_id, identity.id, *email);
  };
  Status written =
      tx_ != nullptr ? tx_->Run(ctx, realm_id, write) : write(store_, notifier_, events_);
  // Is matches the error wherever it came from in the body. SendAccountExists returns nothing, so
  // a failure to send the advisory cannot change the ok answer.
  if (Is(written, ErrEmailTaken)) {
    // The caller sees the same success as for a new address; only the address's owner learns
    // that it is taken.
    notifier_.SendAccountExists(ctx, realm_id, *email);
    return OkStatus();
  }
  return written;
}

Result<Identity> Service::Authenticate(const Context& ctx, std::string_view realm_id,
                                       std::string_view raw_email, std::string_view password) {
  // Under overload the answer comes before the database is asked anything.
  if (hasher_.Overloaded()) return ErrHashOverloaded;
  // A refused address, a realm id that is not a UUID, an absent identity and a store failure all
  // land in the branch below.
  Result<Identity> identity = FindByRealmEmail(ctx, realm_id, raw_email);
  if (!identity.ok()) {
    // The dummy comparison is made only for its cost, so a miss takes as long as a wrong password.
    // Its result matters only when it reports overload.
    if (Is(hasher_.Compare(kDummyHash, password), ErrHashOverloaded)) return ErrHashOverloaded;
    logs::FromContext(ctx).Error("Identity not found during auth", {realmField(realm_id)});
    return ErrInvalidCredentials;
  }
  if (Status compared = hasher_.Compare(identity->password_hash, password); !compared.ok()) {
    if (Is(compared, ErrHashOverloaded)) return ErrHashOverloaded;
    logs::FromContext(ctx).Error("Password mismatch", {realmField(realm_id)});
    return ErrInvalidCredentials;
  }
  // The disabled flag is checked after the password. A disabled identity thus costs the same
  // bcrypt run and gets the same answer as a wrong password.
  if (identity->disabled) {
    logs::FromContext(ctx).Error("Disabled identity attempted login", {realmField(realm_id)});
    return ErrInvalidCredentials;
  }
  return identity;
}

// Unlike Register, this has no overload check, no toggle, no transaction and no mail.
// ErrEmailTaken from the store is returned as is.
Result<Identity> Service::AdminCreate(const Context& ctx, std::string_view realm_id,
                                      std::string_view raw_email, std::string_view password) {
  const std::optional<std::string_view> email = CleanEmail(raw_email);
  if (!email) return ErrInvalidEmail;
  VELMO_RETURN_IF_ERROR(CheckNewPassword(password));
  VELMO_ASSIGN_OR_RETURN(std::string hash, hashPassword(ctx, realm_id, password));
  Identity identity = newIdentity(realm_id, *email, std::move(hash));
  VELMO_RETURN_IF_ERROR(store_.Create(ctx, identity));
  return identity;
}

namespace {

// A cursor is the position of a page's last identity: its creation time in microseconds (the
// database's precision, so the value round-trips exactly) and its id, as unpadded base64url.
std::string encodeCursor(const Identity& last) {
  // Example: created_at 1.5 s after the epoch gives us = 1500000, so the encoded text is
  // "1500000:" followed by the id.
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(last.created_at.time_since_epoch());
  return Base64URLEncode(std::to_string(us.count()) + ":" + last.id);
}

std::optional<PagePosition> decodeCursor(std::string_view cursor) {
  std::optional<std::string> text = Base64URLDecode(cursor);
  if (!text) return std::nullopt;
  const size_t colon = text->find(':');
  // Rejects a missing colon and an empty number. The limit of 18 digits keeps us * 10 + digit
  // inside int64, because every 18-digit number is below 9.22e18.
  if (colon == std::string::npos || colon == 0 || colon > 18) return std::nullopt;
  int64_t us = 0;
  for (char c : std::string_view(*text).substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    us = us * 10 + (c - '0');
  }
  // find returns the first colon, so any further colon ends up in the id, and IsUUID then rejects
  // it.
  std::string id = text->substr(colon + 1);
  if (!IsUUID(id)) return std::nullopt;
  return PagePosition{TimePoint(std::chrono::microseconds(us)), std::move(id)};
}

}  // namespace

Result<CursorPage> Service::SearchInRealm(const Context& ctx, std::string_view realm_id,
                                          std::string_view email_contains, int limit,
                                          std::string_view cursor) {
  // The limit is clamped, not refused: 0 or a negative value becomes 1, and 500 becomes
  // kMaxPageLimit (200). A null `after` means the search starts from the first identity.
  PageQuery query{std::string(email_contains), std::clamp(limit, 1, kMaxPageLimit), std::nullopt};
  // Only an empty cursor starts from the beginning. Any non-empty cursor that fails to decode is
  // ErrInvalidCursor, and the store is not asked.
  if (!cursor.empty()) {
    query.after = decodeCursor(cursor);
    if (!query.after) return ErrInvalidCursor;
  }
  VELMO_ASSIGN_OR_RETURN(Page page, store_.SearchByRealm(ctx, realm_id, query));
  CursorPage out{std::move(page.identities), "", page.total};
  // A cursor is made only when the store reports more rows and the page has at least one identity.
  // It points after the page's last identity, so the next call resumes there.
  if (page.more && !out.identities.empty()) out.next_cursor = encodeCursor(out.identities.back());
  return out;
}

Result<std::vector<Identity>> Service::ListInRealm(const Context& ctx, std::string_view realm_id) {
  // Answers an empty list, not an error, and the store is not asked.
  if (!IsUUID(realm_id)) return std::vector<Identity>{};
  return store_.ListByRealm(ctx, realm_id);
}

Result<Identity> Service::GetInRealm(const Context& ctx, std::string_view realm_id,
                                     std::string_view id) {
  if (!IsUUID(id)) return ErrNotFound;
  return store_.GetInRealm(ctx, realm_id, id);
}

Result<Identity> Service::Get(const Context& ctx, std::string_view id) {
  if (!IsUUID(id)) return ErrNotFound;
  return store_.GetByID(ctx, id);
}

Result<Identity> Service::FindByRealmEmail(const Context& ctx, std::string_view realm_id,
                                           std::string_view raw_email) {
  // A refused email maps to ErrNotFound, not ErrInvalidEmail, so Authenticate treats it like any
  // other unknown address.
  if (!IsUUID(realm_id)) return ErrNotFound;
  const std::optional<std::string_view> email = CleanEmail(raw_email);
  if (!email) return ErrNotFound;
  return store_.GetByRealmEmail(ctx, realm_id, *email);
}

Result<Identity> Service::SetEmail(const Context& ctx, std::string_view realm_id,
                                   std::string_view id, std::string_view raw_email) {
  if (!IsUUID(id)) return ErrNotFound;
  const std::optional<std::string_view> email = CleanEmail(raw_email);
  if (!email) return ErrInvalidEmail;
  return store_.UpdateEmail(ctx, realm_id, id, *email);
}

Result<Identity> Service::SetDisabled(const Context& ctx, std::string_view realm_id,
                                      std::string_view id, bool disabled) {
  if (!IsUUID(id)) return ErrNotFound;
  return store_.SetDisabled(ctx, realm_id, id, disabled);
}

Result<Identity> Service::SetFullName(const Context& ctx, std::string_view realm_id,
                                      std::string_view id, std::string_view full_name) {
  if (!IsUUID(id)) return ErrNotFound;
  return store_.UpdateFullName(ctx, realm_id, id, full_name);
}

Result<Identity> Service::MarkEmailVerified(const Context& ctx, std::string_view realm_id,
                                            std::string_view id) {
  if (!IsUUID(id)) return ErrNotFound;
  return store_.SetEmailVerified(ctx, realm_id, id);
}

Status Service::Delete(const Context& ctx, std::string_view realm_id, std::string_view id) {
  if (!IsUUID(id)) return ErrNotFound;
  return store_.Delete(ctx, realm_id, id);
}

Result<std::string> Service::HashNewPassword(const Context& ctx, std::string_view realm_id,
                                             std::string_view new_password) {
  // The policy check comes before hashing, so a refused password costs no bcrypt run.
  VELMO_RETURN_IF_ERROR(CheckNewPassword(new_password));
  return hashPassword(ctx, realm_id, new_password);
}

Result<Identity> Service::CheckPassword(const Context& ctx, std::string_view realm_id,
                                        std::string_view id, std::string_view password) {
  if (!IsUUID(id)) return ErrNotFound;
  VELMO_ASSIGN_OR_RETURN(Identity identity, store_.GetInRealm(ctx, realm_id, id));
  // There is no overload pre-check here; the hasher's own Compare result is what reports a full
  // queue.
  const Status compared = hasher_.Compare(identity.password_hash, password);
  // Not checked is not wrong: the caller answers "try again", not "incorrect".
  if (Is(compared, ErrHashOverloaded)) return ErrHashOverloaded;
  // Every other comparison failure, a mismatch or otherwise, is reported as ErrInvalidCredentials.
  if (!compared.ok()) return ErrInvalidCredentials;
  return identity;
}

Result<std::string> Service::CheckPasswordChange(const Context& ctx, std::string_view realm_id,
                                                 std::string_view id,
                                                 std::string_view current_password,
                                                 std::string_view new_password) {
  if (!IsUUID(id)) return ErrNotFound;
  // Before the current password is looked at: a refused new one costs no bcrypt run and counts
  // as no attempt.
  VELMO_RETURN_IF_ERROR(CheckNewPassword(new_password));
  // Only the status is kept, since the identity read for the check is not needed. ErrNotFound,
  // ErrInvalidCredentials and ErrHashOverloaded pass through unchanged.
  VELMO_RETURN_IF_ERROR(CheckPassword(ctx, realm_id, id, current_password).status());
  return hashPassword(ctx, realm_id, new_password);
}

Result<Identity> Service::SetPasswordHash(const Context& ctx, std::string_view realm_id,
                                          std::string_view id, std::string_view hash) {
  if (!IsUUID(id)) return ErrNotFound;
  return store_.UpdatePassword(ctx, realm_id, id, hash);
}

Result<Identity> Service::ResetPassword(const Context& ctx, std::string_view realm_id,
                                        std::string_view id, std::string_view new_password) {
  // The id is checked before hashing, so an id that is not a UUID costs no bcrypt run.
  if (!IsUUID(id)) return ErrNotFound;
  VELMO_ASSIGN_OR_RETURN(std::string hash, HashNewPassword(ctx, realm_id, new_password));
  return SetPasswordHash(ctx, realm_id, id, hash);
}

Status Service::ChangePassword(const Context& ctx, std::string_view realm_id, std::string_view id,
                               std::string_view current_password, std::string_view new_password) {
  VELMO_ASSIGN_OR_RETURN(std::string hash,
                         CheckPasswordChange(ctx, realm_id, id, current_password, new_password));
  // The hash was made before this write, so the update is a single store call.
  return SetPasswordHash(ctx, realm_id, id, hash).status();
}

Result<std::string> Service::EraseWithPassword(const Context& ctx, std::string_view realm_id,
                                               std::string_view id,
                                               std::string_view current_password) {
  // The password is verified before anything is deleted. A wrong password leaves the identity in
  // place.
  VELMO_ASSIGN_OR_RETURN(Identity identity, CheckPassword(ctx, realm_id, id, current_password));
  VELMO_RETURN_IF_ERROR(store_.Delete(ctx, realm_id, id));
  // The email is moved out of the local copy read before the delete, since the stored row no
  // longer exists.
  return std::move(identity.email);
}

}  // namespace velmo::identity
