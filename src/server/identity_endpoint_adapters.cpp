/*
 * Implements the identity endpoints' account operations on top of the identity service.
 * Self-erasure learns the realm from the account's own row. The app password change hands session
 * ending and notification to endSessionsAfterPasswordSet, and the app erase queues
 * identity.deleted. passwordLockout puts a credential authorization in front of each of the three,
 * and only on success forwards to the wrapped operation with the same arguments.
 */
#include "server/identity_endpoint_adapters.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "auth/guard_context.hpp"
#include "identity/errors.hpp"

namespace velmo::server_main {
Status selfAccountEraser::EraseSelf(const Context& ctx, std::string_view identity_id,
                                    std::string_view current_password) {
  // A console account is addressed by its id alone; its realm comes from its own row.
  Result<identity::Identity> self = identities_.Get(ctx, identity_id);
  // An unknown id fails here with the read's error, before any password is looked at.
  if (!self.ok()) return self.status();
  return identities_.EraseWithPassword(ctx, self->RealmID, identity_id, current_password).status();
}

Status appPasswordChanger::ChangePassword(const Context& ctx, std::string_view realm_id,
                                          std::string_view identity_id,
                                          std::string_view current_password,
                                          std::string_view new_password) {
  // The session step runs only after a successful change. A wrong current password returns here
  // and ends nothing.
  if (Status s =
          identities_.ChangePassword(ctx, realm_id, identity_id, current_password, new_password);
      !s.ok()) {
    return s;
  }
  return endSessionsAfterPasswordSet(ctx, links_, sessions_, webhooks_, realm_id, identity_id,
                                     "password_change");
}

Status appIdentityEraser::EraseUser(const Context& ctx, std::string_view realm_id,
                                    std::string_view identity_id,
                                    std::string_view current_password) {
  // The erase returns the address the identity had, which can no longer be read afterwards, so the
  // event is built from this value.
  Result<std::string> email =
      identities_.EraseWithPassword(ctx, realm_id, identity_id, current_password);
  if (!email.ok()) return email.status();
  // The erase has already happened, so the event call cannot change the result returned to the
  // caller.
  emitIdentityEvent(ctx, webhooks_, webhook::kIdentityDeleted, realm_id,
                    {{"identity_id", identity_id}, {"email", *email}});
  return OkStatus();
}

Status passwordLockout::check(const Context& ctx, std::optional<std::string_view> realm_id,
                              std::string_view identity_id, std::string_view password) {
  // With a realm, the identity must belong to that realm. Without one (the console path), it is
  // read by id alone and its own realm is used.
  Result<identity::Identity> self = realm_id ? identities_.GetInRealm(ctx, *realm_id, identity_id)
                                             : identities_.Get(ctx, identity_id);
  if (!self.ok()) return self.status();
  // Goes through the same credential authorization as sign-in, with the client's address, instead
  // of comparing the password here.
  Result<std::string> signed_in = credentials_.AuthorizeCredentials(
      ctx, self->RealmID, self->Email, password, auth::ClientAddress(ctx));
  // Any failure, and any success that names a different identity, is reported as invalid
  // credentials, so the caller learns nothing more.
  if (!signed_in.ok() || *signed_in != self->ID) return identity::ErrInvalidCredentials;
  return OkStatus();
}

Status passwordLockout::EraseSelf(const Context& ctx, std::string_view identity_id,
                                  std::string_view current_password) {
  // The wrapped operation checks the password again itself. This authorization runs first and can
  // stop the request before it.
  if (Status s = check(ctx, std::nullopt, identity_id, current_password); !s.ok()) return s;
  return self_eraser_.EraseSelf(ctx, identity_id, current_password);
}

Status passwordLockout::ChangePassword(const Context& ctx, std::string_view realm_id,
                                       std::string_view identity_id,
                                       std::string_view current_password,
                                       std::string_view new_password) {
  if (Status s = check(ctx, realm_id, identity_id, current_password); !s.ok()) return s;
  return changer_.ChangePassword(ctx, realm_id, identity_id, current_password, new_password);
}

Status passwordLockout::EraseUser(const Context& ctx, std::string_view realm_id,
                                  std::string_view identity_id, std::string_view current_password) {
  if (Status s = check(ctx, realm_id, identity_id, current_password); !s.ok()) return s;
  return eraser_.EraseUser(ctx, realm_id, identity_id, current_password);
}

}  // namespace velmo::server_main
