/*
 * Implements the adapters behind the identity endpoints. A console account erases itself through
 * the identity service alone. An app user's password change and account erasure each run in one
 * change transaction that also queues their webhook events. passwordLockout first proves the
 * current password through the credential service's sign-in path, under the identity's own sign-in
 * key. Only then does it hand the call to the wrapped operation, which checks the password again.
 */
#include "app/identity_endpoint_adapters.hpp"

#include <string>
#include <utility>

#include "auth/guard_context.hpp"
#include "credentials/errors.hpp"
#include "identity/errors.hpp"

namespace velmo::app {
Status selfAccountEraser::EraseSelf(const Context& ctx, std::string_view identity_id,
                                    std::string_view current_password) {
  // A console account is addressed by its id alone; its realm comes from its own row.
  VELMO_ASSIGN_OR_RETURN(identity::Identity self, identities_.Get(ctx, identity_id));
  // Only the status is returned; the erased identity is dropped.
  return identities_.EraseWithPassword(ctx, self.realm_id, identity_id, current_password).status();
}

Status appPasswordChanger::ChangePassword(const Context& ctx, std::string_view realm_id,
                                          std::string_view identity_id,
                                          std::string_view current_password,
                                          std::string_view new_password) {
  // The checks and bcrypt run before the transaction, which then holds its connection briefly.
  VELMO_ASSIGN_OR_RETURN(
      std::string hash,
      identities_.CheckPasswordChange(ctx, realm_id, identity_id, current_password, new_password));
  // The reason string becomes the "reason" of the session.revoked event, as the tests' expected
  // payload shows.
  return storePasswordAndEndSessions(ctx, changes_, identities_, emails_, realm_id, identity_id,
                                     hash, "password_change");
}

Status appIdentityEraser::EraseUser(const Context& ctx, std::string_view realm_id,
                                    std::string_view identity_id,
                                    std::string_view current_password) {
  // The check runs before the transaction. The returned identity is kept for its email, which the
  // event needs after the row is gone.
  VELMO_ASSIGN_OR_RETURN(identity::Identity self,
                         identities_.CheckPassword(ctx, realm_id, identity_id, current_password));
  return changes_.Run(ctx, realm_id, [&](boundChange& change) -> Status {
    // On a failed delete the body returns before the event is queued, and the runner rolls back.
    VELMO_RETURN_IF_ERROR(identities_.On(change.identities).Delete(ctx, realm_id, identity_id));
    // A failing enqueue also fails the body, so the delete is not kept either.
    return change.events.IdentityDeleted(ctx, realm_id, identity_id, self.email);
  });
}

Status passwordLockout::check(const Context& ctx, std::optional<std::string_view> realm_id,
                              std::string_view identity_id, std::string_view password) {
  // With a realm, the identity must belong to it; without one, it is read by id alone and its own
  // realm is used.
  VELMO_ASSIGN_OR_RETURN(identity::Identity self,
                         realm_id ? identities_.GetInRealm(ctx, *realm_id, identity_id)
                                  : identities_.Get(ctx, identity_id));
  // The password is tried under the identity's own realm and email, with the client address taken
  // from the context. A failure here therefore counts toward the same lockout as a failed sign-in.
  Result<std::string> signed_in = credentials_.AuthorizeCredentials(
      ctx, self.realm_id, self.email, password, auth::ClientAddress(ctx));
  // An overloaded hasher is reported as such, so a full queue is never taken for a wrong password.
  if (Is(signed_in, credentials::ErrOverloaded)) return identity::ErrHashOverloaded;
  // Any other failure, including a locked key, becomes ErrInvalidCredentials. An id other than
  // this identity's is rejected too.
  if (!signed_in.ok() || *signed_in != self.id) return identity::ErrInvalidCredentials;
  return OkStatus();
}

Status passwordLockout::EraseSelf(const Context& ctx, std::string_view identity_id,
                                  std::string_view current_password) {
  // No realm is given, so check takes the account's realm from its own row.
  VELMO_RETURN_IF_ERROR(check(ctx, std::nullopt, identity_id, current_password));
  return self_eraser_.EraseSelf(ctx, identity_id, current_password);
}

Status passwordLockout::ChangePassword(const Context& ctx, std::string_view realm_id,
                                       std::string_view identity_id,
                                       std::string_view current_password,
                                       std::string_view new_password) {
  VELMO_RETURN_IF_ERROR(check(ctx, realm_id, identity_id, current_password));
  return changer_.ChangePassword(ctx, realm_id, identity_id, current_password, new_password);
}

Status passwordLockout::EraseUser(const Context& ctx, std::string_view realm_id,
                                  std::string_view identity_id, std::string_view current_password) {
  VELMO_RETURN_IF_ERROR(check(ctx, realm_id, identity_id, current_password));
  return eraser_.EraseUser(ctx, realm_id, identity_id, current_password);
}

}  // namespace velmo::app
