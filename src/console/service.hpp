// Package console: the administration of an app's end users by the app's owner, the data
// controller of that realm. Every operation is addressed through an app id: the service first
// proves that the caller owns the app and then works on the identities of the app's realm; an
// identity of another realm is treated as absent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "email/service.hpp"
#include "identity/identity.hpp"
#include "identity/service.hpp"
#include "registry/key_service.hpp"
#include "registry/registry.hpp"
#include "session/sessions.hpp"

namespace velmo::console {

// The owner-scoped read of an app (the registry's app service).
using AppResolver = registry::AppOwnerCheck;

// The identity's address is verified already; no mail is sent.
inline constexpr Error ErrAlreadyVerified{"email already verified"};

// The identity operations administration needs (the identity service's own view of them).
using IdentityAdmin = identity::Admin;

// Ends sessions (the session service).
using SessionRevoker = session::SessionRevoker;

// Tells the realm's apps about a deletion, or sessions ended by the owner. Safe to call from many
// threads.
class IdentityEvents {
 public:
  virtual ~IdentityEvents() = default;
  // Queues "identity.deleted" with the id and the address the identity had. Fails with the
  // failure to queue it.
  virtual Status IdentityDeleted(const Context& ctx, std::string_view realm_id,
                                 std::string_view identity_id, std::string_view email) = 0;
  // Queues "session.revoked" with the id and `reason`. Fails with the failure to queue it.
  virtual Status SessionsRevoked(const Context& ctx, std::string_view realm_id,
                                 std::string_view identity_id, std::string_view reason) = 0;
};

// Runs an administration change in one database transaction, together with the events that
// report it.
class Transactions {
 public:
  virtual ~Transactions() = default;
  // Calls `body` with identities, sessions, events and reset links all bound to one new
  // transaction of a
  // change in `realm_id`, and commits when it returns ok; otherwise, or when the commit fails,
  // nothing they wrote stays. Returns the first failure. Safe for concurrent use.
  virtual Status Run(
      const Context& ctx, std::string_view realm_id,
      const std::function<Status(IdentityAdmin& identities, SessionRevoker& sessions,
                                 IdentityEvents& events, email::ResetLinks& links)>& body) = 0;
};

// The reason "session.revoked" carries when disabling an identity ended its sessions.
inline constexpr std::string_view kReasonIdentityDisabled = "identity_disabled";

// The administration operations as the console endpoints see them. owner_id is the caller,
// app_id the app of the path, identity_id the identity of the path. Each operation fails with
// registry::ErrNotFound for a missing or foreign app and with identity::ErrNotFound for an
// identity outside the app's realm, besides the errors named. Safe to call from many threads.
class AdminManager {
 public:
  virtual ~AdminManager() = default;
  // Every identity of the app's realm, oldest first.
  virtual Result<std::vector<identity::Identity>> ListIdentities(const Context& ctx,
                                                                 std::string_view owner_id,
                                                                 std::string_view app_id) = 0;
  // A page of the app's realm's identities (see IdentityAdmin::SearchInRealm).
  virtual Result<identity::CursorPage> SearchIdentities(const Context& ctx,
                                                        std::string_view owner_id,
                                                        std::string_view app_id,
                                                        std::string_view email_contains, int limit,
                                                        std::string_view cursor) = 0;
  // Mails the identity a new verification link naming the app; earlier links stay valid. Fails
  // with ErrAlreadyVerified, or the sender's error.
  virtual Status ResendVerification(const Context& ctx, std::string_view owner_id,
                                    std::string_view app_id, std::string_view identity_id) = 0;
  // A new identity in the app's realm, whatever its registration toggle says; no email, no
  // event. Fails with identity::ErrEmailTaken.
  virtual Result<identity::Identity> CreateIdentity(const Context& ctx, std::string_view owner_id,
                                                    std::string_view app_id, std::string_view email,
                                                    std::string_view password) = 0;
  // Changes the address; fails with identity::ErrEmailTaken and then changes nothing.
  virtual Result<identity::Identity> SetEmail(const Context& ctx, std::string_view owner_id,
                                              std::string_view app_id, std::string_view identity_id,
                                              std::string_view email) = 0;
  // Disables or re-enables sign-in. Disabling also ends every session of the identity and
  // queues "session.revoked" (reason "identity_disabled"), all or nothing: when the sessions
  // cannot be ended or the event cannot be queued, the error is returned and the identity stays
  // as it was.
  virtual Result<identity::Identity> SetDisabled(const Context& ctx, std::string_view owner_id,
                                                 std::string_view app_id,
                                                 std::string_view identity_id, bool disabled) = 0;
  // Sets a new password, ends the identity's outstanding reset links and every session of the
  // identity, all or nothing; no event.
  virtual Status ResetPassword(const Context& ctx, std::string_view owner_id,
                               std::string_view app_id, std::string_view identity_id,
                               std::string_view new_password) = 0;
  // Ends every session of the identity; no event. Succeeds for an identity without sessions.
  virtual Status RevokeSessions(const Context& ctx, std::string_view owner_id,
                                std::string_view app_id, std::string_view identity_id) = 0;
  // Deletes the identity (its sessions go with it) and queues "identity.deleted" with the
  // address it had, all or nothing: a failed deletion queues nothing, and a failure to queue
  // keeps the identity.
  virtual Status DeleteIdentity(const Context& ctx, std::string_view owner_id,
                                std::string_view app_id, std::string_view identity_id) = 0;
};

// Holds no state of its own. Disabling and deleting run, with the events that report them, in one
// transaction when one is in use (UseTransactions), and so does a password reset with the end of
// the identity's links and sessions; the other operations are short sequences of independent
// statements, so a change made between the membership test and the action is not guarded
// against. Logs nothing; the endpoints log.
class AdminService final : public AdminManager {
 public:
  // Every collaborator must outlive the service.
  AdminService(AppResolver& apps, IdentityAdmin& identities, SessionRevoker& sessions,
               email::ResetLinks& links, IdentityEvents& events,
               email::VerificationSender& verifications)
      : apps_(apps),
        identities_(identities),
        sessions_(sessions),
        links_(links),
        events_(events),
        verifications_(verifications) {}

  // From now on disabling, deleting and resetting a password write through `tx`, each in one
  // transaction with what follows it; `tx` must outlive the service. Call before the service is
  // shared.
  void UseTransactions(Transactions& tx) { tx_ = &tx; }

  Result<std::vector<identity::Identity>> ListIdentities(const Context& ctx,
                                                         std::string_view owner_id,
                                                         std::string_view app_id) override;
  Result<identity::CursorPage> SearchIdentities(const Context& ctx, std::string_view owner_id,
                                                std::string_view app_id,
                                                std::string_view email_contains, int limit,
                                                std::string_view cursor) override;
  Status ResendVerification(const Context& ctx, std::string_view owner_id, std::string_view app_id,
                            std::string_view identity_id) override;
  Result<identity::Identity> CreateIdentity(const Context& ctx, std::string_view owner_id,
                                            std::string_view app_id, std::string_view email,
                                            std::string_view password) override;
  Result<identity::Identity> SetEmail(const Context& ctx, std::string_view owner_id,
                                      std::string_view app_id, std::string_view identity_id,
                                      std::string_view email) override;
  Result<identity::Identity> SetDisabled(const Context& ctx, std::string_view owner_id,
                                         std::string_view app_id, std::string_view identity_id,
                                         bool disabled) override;
  Status ResetPassword(const Context& ctx, std::string_view owner_id, std::string_view app_id,
                       std::string_view identity_id, std::string_view new_password) override;
  Status RevokeSessions(const Context& ctx, std::string_view owner_id, std::string_view app_id,
                        std::string_view identity_id) override;
  Status DeleteIdentity(const Context& ctx, std::string_view owner_id, std::string_view app_id,
                        std::string_view identity_id) override;

 private:
  // The realm of the owner's app, or the resolver's error unchanged.
  Result<std::string> realmFor(const Context& ctx, std::string_view owner_id,
                               std::string_view app_id);
  // Runs `body` through tx_, or over the service's own collaborators without one.
  Status inTransaction(const Context& ctx, std::string_view realm_id,
                       const std::function<Status(IdentityAdmin&, SessionRevoker&, IdentityEvents&,
                                                  email::ResetLinks&)>& body);

  AppResolver& apps_;
  IdentityAdmin& identities_;
  SessionRevoker& sessions_;
  email::ResetLinks& links_;
  IdentityEvents& events_;
  email::VerificationSender& verifications_;
  Transactions* tx_ = nullptr;
};

}  // namespace velmo::console
