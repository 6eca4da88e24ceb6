// The identity table. Only implementations of Store read or write it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/identity.hpp"

namespace velmo::identity {

// One operation per statement. Every operation that names an identity by id, except GetByID, also
// takes the realm id and matches both: an identity of another realm is not found. Database errors
// other than the ones named are returned unchanged. Implementations keep no state of their own
// and are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;

  // Inserts the record's id, realm, email, hash and creation time; the other columns take their
  // defaults (not verified, not disabled, empty full name). Fails with ErrEmailTaken when the realm
  // already holds the email in any letter case (or on any other unique violation).
  virtual Status Create(const Context& ctx, const Identity& identity) = 0;

  // The identity with this id in any realm, or ErrNotFound.
  virtual Result<Identity> GetByID(const Context& ctx, std::string_view id) = 0;
  // The identity of the realm with this email, letter case ignored, or ErrNotFound.
  virtual Result<Identity> GetByRealmEmail(const Context& ctx, std::string_view realm_id,
                                           std::string_view email) = 0;
  // The identity with this id in the realm, or ErrNotFound.
  virtual Result<Identity> GetInRealm(const Context& ctx, std::string_view realm_id,
                                      std::string_view id) = 0;
  // Every identity of the realm, oldest first; empty for a realm without identities.
  virtual Result<std::vector<Identity>> ListByRealm(const Context& ctx,
                                                    std::string_view realm_id) = 0;
  // The realm's identities matching `query`, by creation time then id, at most query.limit of
  // them (which must be positive), with the number of all matches. Two statements, not one
  // snapshot: the total may be off by concurrent changes.
  virtual Result<Page> SearchByRealm(const Context& ctx, std::string_view realm_id,
                                     const PageQuery& query) = 0;

  // Single-column updates; each returns the updated row or fails with ErrNotFound.
  // UpdateEmail also fails with ErrEmailTaken; it clears email_verified unless the address stays
  // exactly the same.
  virtual Result<Identity> UpdateEmail(const Context& ctx, std::string_view realm_id,
                                       std::string_view id, std::string_view email) = 0;
  virtual Result<Identity> SetDisabled(const Context& ctx, std::string_view realm_id,
                                       std::string_view id, bool disabled) = 0;
  virtual Result<Identity> UpdatePassword(const Context& ctx, std::string_view realm_id,
                                          std::string_view id, std::string_view hash) = 0;
  virtual Result<Identity> UpdateFullName(const Context& ctx, std::string_view realm_id,
                                          std::string_view id, std::string_view full_name) = 0;
  // Sets email_verified; succeeds again on an identity that is already verified.
  virtual Result<Identity> SetEmailVerified(const Context& ctx, std::string_view realm_id,
                                            std::string_view id) = 0;

  // Deletes the identity. Fails with ErrNotFound when nothing was deleted and with ErrOwnsRealms
  // (the row stays) while a realm names it as owner.
  virtual Status Delete(const Context& ctx, std::string_view realm_id, std::string_view id) = 0;
};

}  // namespace velmo::identity
