/*
 * Implements the console administration operations. Each operation first resolves the owner's app
 * to its realm, so a missing or foreign app fails with the resolver's error before any identity is
 * touched. It then acts through the identity service, limited to that realm. Disabling, password
 * reset and deletion put their several writes through inTransaction, which hands them to the
 * Transactions object when UseTransactions set one, and otherwise runs them directly over the
 * service's own collaborators, one after another.
 */
#include "console/service.hpp"

#include <utility>

namespace velmo::console {

Result<std::string> AdminService::realmFor(const Context& ctx, std::string_view owner_id,
                                           std::string_view app_id) {
  // GetApp is scoped by owner, so another owner's app fails here just as a missing one does, and
  // the error is passed back unchanged.
  VELMO_ASSIGN_OR_RETURN(registry::App app, apps_.GetApp(ctx, owner_id, app_id));
  return std::move(app.realm_id);
}

Result<std::vector<identity::Identity>> AdminService::ListIdentities(const Context& ctx,
                                                                     std::string_view owner_id,
                                                                     std::string_view app_id) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  return identities_.ListInRealm(ctx, realm);
}

Result<identity::CursorPage> AdminService::SearchIdentities(const Context& ctx,
                                                            std::string_view owner_id,
                                                            std::string_view app_id,
                                                            std::string_view email_contains,
                                                            int limit, std::string_view cursor) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  return identities_.SearchInRealm(ctx, realm, email_contains, limit, cursor);
}

Status AdminService::ResendVerification(const Context& ctx, std::string_view owner_id,
                                        std::string_view app_id, std::string_view identity_id) {
  // Reads the whole app instead of calling realmFor, because the verification mail needs the app's
  // name as well as its realm.
  VELMO_ASSIGN_OR_RETURN(registry::App app, apps_.GetApp(ctx, owner_id, app_id));
  VELMO_ASSIGN_OR_RETURN(identity::Identity member,
                         identities_.GetInRealm(ctx, app.realm_id, identity_id));
  // Checked before sending, so a verified identity gets no mail and the endpoint answers 409.
  if (member.email_verified) return ErrAlreadyVerified;
  return verifications_.SendVerification(ctx, app.realm_id, member.id, member.email, app.name);
}

Result<identity::Identity> AdminService::CreateIdentity(const Context& ctx,
                                                        std::string_view owner_id,
                                                        std::string_view app_id,
                                                        std::string_view email,
                                                        std::string_view password) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  return identities_.AdminCreate(ctx, realm, email, password);
}

Result<identity::Identity> AdminService::SetEmail(const Context& ctx, std::string_view owner_id,
                                                  std::string_view app_id,
                                                  std::string_view identity_id,
                                                  std::string_view email) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  return identities_.SetEmail(ctx, realm, identity_id, email);
}

Result<identity::Identity> AdminService::SetDisabled(const Context& ctx, std::string_view owner_id,
                                                     std::string_view app_id,
                                                     std::string_view identity_id, bool disabled) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  // Starts as an error because Result needs some value; the body overwrites it whenever the body
  // runs.
  Result<identity::Identity> updated = identity::ErrNotFound;
  Status s = inTransaction(
      ctx, realm,
      [&](IdentityAdmin& identities, SessionRevoker& sessions, IdentityEvents& events,
          email::ResetLinks&) -> Status {
        updated = identities.SetDisabled(ctx, realm, identity_id, disabled);
        // A failed update or a re-enable ends the body here, so only disabling revokes sessions
        // and queues an event; a failed status rolls the transaction back.
        if (!updated.ok() || !disabled) return updated.status();
        // A disabled account keeps no way in: its refresh tokens go now, not when they expire.
        VELMO_RETURN_IF_ERROR(sessions.RevokeAllForIdentity(ctx, std::string(identity_id)));
        return events.SessionsRevoked(ctx, realm, identity_id, kReasonIdentityDisabled);
      });
  // A failure to revoke, to queue or to commit wins over `updated`, so the caller never receives
  // an identity whose change was rolled back.
  if (!s.ok()) return s;
  return updated;
}

Status AdminService::ResetPassword(const Context& ctx, std::string_view owner_id,
                                   std::string_view app_id, std::string_view identity_id,
                                   std::string_view new_password) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  // Hashed before the transaction, which then holds its connection only for the writes.
  VELMO_ASSIGN_OR_RETURN(std::string hash, identities_.HashNewPassword(ctx, realm, new_password));
  // A crash between the steps must not leave the new password with the old sessions alive.
  return inTransaction(
      ctx, realm,
      [&](IdentityAdmin& identities, SessionRevoker& sessions, IdentityEvents&,
          email::ResetLinks& links) -> Status {
        // Only the status matters here; the identity SetPasswordHash returns is not needed.
        VELMO_RETURN_IF_ERROR(identities.SetPasswordHash(ctx, realm, identity_id, hash).status());
        // A reset link mailed before must not replace the password just set.
        VELMO_RETURN_IF_ERROR(links.EndResetLinks(ctx, identity_id));
        // Whoever knew the old password is signed out everywhere.
        return sessions.RevokeAllForIdentity(ctx, std::string(identity_id));
      });
}

Status AdminService::RevokeSessions(const Context& ctx, std::string_view owner_id,
                                    std::string_view app_id, std::string_view identity_id) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  // Sessions are keyed by identity alone, so membership of the realm is proven first.
  VELMO_RETURN_IF_ERROR(identities_.GetInRealm(ctx, realm, identity_id));
  // Returns the revoker's status; an identity with no sessions still succeeds, as AdminManager
  // promises.
  return sessions_.RevokeAllForIdentity(ctx, std::string(identity_id));
}

Status AdminService::DeleteIdentity(const Context& ctx, std::string_view owner_id,
                                    std::string_view app_id, std::string_view identity_id) {
  VELMO_ASSIGN_OR_RETURN(std::string realm, realmFor(ctx, owner_id, app_id));
  return inTransaction(ctx, realm,
                       [&](IdentityAdmin& identities, SessionRevoker&, IdentityEvents& events,
                           email::ResetLinks&) -> Status {
                         // The address is read first: the event carries it and the row is gone
                         // afterwards.
                         VELMO_ASSIGN_OR_RETURN(identity::Identity member,
                                                identities.GetInRealm(ctx, realm, identity_id));
                         // A missing identity has already failed at the read above, so Delete runs
                         // only for a member of the realm.
                         VELMO_RETURN_IF_ERROR(identities.Delete(ctx, realm, identity_id));
                         return events.IdentityDeleted(ctx, realm, identity_id, member.email);
                       });
}

Status AdminService::inTransaction(
    const Context& ctx, std::string_view realm_id,
    const std::function<Status(IdentityAdmin&, SessionRevoker&, IdentityEvents&,
                               email::ResetLinks&)>& body) {
  // Inside Run, the body gets collaborators bound to one transaction, and any failure discards
  // every write.
  if (tx_ != nullptr) return tx_->Run(ctx, realm_id, body);
  // Without a Transactions object, each step commits on its own, so a failure midway keeps the
  // steps that ran before it.
  return body(identities_, sessions_, events_, links_);
}

}  // namespace velmo::console
