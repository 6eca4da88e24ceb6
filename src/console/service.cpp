#include "console/service.hpp"

#include <utility>

namespace velmo::console {

Result<std::string> AdminService::realmFor(const Context& ctx, std::string_view owner_id,
                                           std::string_view app_id) {
  Result<registry::App> app = apps_.GetApp(ctx, owner_id, app_id);
  if (!app.ok()) return app.status();
  return std::move(app->RealmID);
}

Result<std::vector<identity::Identity>> AdminService::ListIdentities(const Context& ctx,
                                                                     std::string_view owner_id,
                                                                     std::string_view app_id) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  return identities_.ListInRealm(ctx, *realm);
}

Result<identity::CursorPage> AdminService::SearchIdentities(const Context& ctx,
                                                            std::string_view owner_id,
                                                            std::string_view app_id,
                                                            std::string_view email_contains,
                                                            int limit, std::string_view cursor) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  return identities_.SearchInRealm(ctx, *realm, email_contains, limit, cursor);
}

Status AdminService::ResendVerification(const Context& ctx, std::string_view owner_id,
                                        std::string_view app_id, std::string_view identity_id) {
  Result<registry::App> app = apps_.GetApp(ctx, owner_id, app_id);
  if (!app.ok()) return app.status();
  Result<identity::Identity> member = identities_.GetInRealm(ctx, app->RealmID, identity_id);
  if (!member.ok()) return member.status();
  if (member->EmailVerified) return ErrAlreadyVerified;
  return verifications_.SendVerification(ctx, app->RealmID, member->ID, member->Email, app->Name);
}

Result<identity::Identity> AdminService::CreateIdentity(const Context& ctx,
                                                        std::string_view owner_id,
                                                        std::string_view app_id,
                                                        std::string_view email,
                                                        std::string_view password) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  return identities_.AdminCreate(ctx, *realm, email, password);
}

Result<identity::Identity> AdminService::SetEmail(const Context& ctx, std::string_view owner_id,
                                                  std::string_view app_id,
                                                  std::string_view identity_id,
                                                  std::string_view email) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  return identities_.SetEmail(ctx, *realm, identity_id, email);
}

Result<identity::Identity> AdminService::SetDisabled(const Context& ctx, std::string_view owner_id,
                                                     std::string_view app_id,
                                                     std::string_view identity_id, bool disabled) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  Result<identity::Identity> updated = identities_.SetDisabled(ctx, *realm, identity_id, disabled);
  if (!updated.ok() || !disabled) return updated;
  // A disabled account keeps no way in: its refresh tokens go now, not when they expire.
  if (Status s = sessions_.RevokeAllForIdentity(ctx, std::string(identity_id)); !s.ok()) return s;
  events_.SessionsRevoked(ctx, *realm, identity_id, kReasonIdentityDisabled);
  return updated;
}

Status AdminService::ResetPassword(const Context& ctx, std::string_view owner_id,
                                   std::string_view app_id, std::string_view identity_id,
                                   std::string_view new_password) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  Result<identity::Identity> updated =
      identities_.ResetPassword(ctx, *realm, identity_id, new_password);
  if (!updated.ok()) return updated.status();
  // A reset link mailed before must not replace the password the owner just set.
  if (Status s = links_.EndResetLinks(ctx, identity_id); !s.ok()) return s;
  // Whoever knew the old password is signed out everywhere.
  return sessions_.RevokeAllForIdentity(ctx, std::string(identity_id));
}

Status AdminService::RevokeSessions(const Context& ctx, std::string_view owner_id,
                                    std::string_view app_id, std::string_view identity_id) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  // Sessions are keyed by identity alone, so membership of the realm is proven first.
  Result<identity::Identity> member = identities_.GetInRealm(ctx, *realm, identity_id);
  if (!member.ok()) return member.status();
  return sessions_.RevokeAllForIdentity(ctx, std::string(identity_id));
}

Status AdminService::DeleteIdentity(const Context& ctx, std::string_view owner_id,
                                    std::string_view app_id, std::string_view identity_id) {
  Result<std::string> realm = realmFor(ctx, owner_id, app_id);
  if (!realm.ok()) return realm.status();
  // The address is read first: the event carries it and the row is gone afterwards.
  Result<identity::Identity> member = identities_.GetInRealm(ctx, *realm, identity_id);
  if (!member.ok()) return member.status();
  if (Status s = identities_.Delete(ctx, *realm, identity_id); !s.ok()) return s;
  events_.IdentityDeleted(ctx, *realm, identity_id, member->Email);
  return OkStatus();
}

}  // namespace velmo::console
