// The adapters behind the identity endpoints: they add what the identity service leaves to its
// callers, ending sessions and telling the realm's apps through webhooks. Each holds references
// only; what it is given must outlive it. All are safe for concurrent use.
#pragma once

#include <optional>
#include <string_view>

#include "app/change_transactions.hpp"
#include "credentials/service.hpp"
#include "email/service.hpp"
#include "identity/handlers.hpp"
#include "identity/service.hpp"

namespace velmo::app {

// A console account erasing itself: read by id to learn its own realm, then the password-checked
// erase there. No event is queued and no session is ended explicitly: the refresh tokens go with
// the row.
class selfAccountEraser final : public identity::SelfEraser {
 public:
  explicit selfAccountEraser(identity::Service& identities) : identities_(identities) {}
  Status EraseSelf(const Context& ctx, std::string_view identity_id,
                   std::string_view current_password) override;

 private:
  identity::Service& identities_;
};

// An app's end user changing their password: the checks and the hashing, then in one
// transaction the new password with what follows it (storePasswordAndEndSessions with the reason
// "password_change"): all of it is stored or none.
class appPasswordChanger final : public identity::AppPasswordChanger {
 public:
  appPasswordChanger(identity::Service& identities, const email::Service& emails,
                     changeRunner& changes)
      : identities_(identities), emails_(emails), changes_(changes) {}
  Status ChangePassword(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                        std::string_view current_password, std::string_view new_password) override;

 private:
  identity::Service& identities_;
  const email::Service& emails_;
  changeRunner& changes_;
};

// An app's end user erasing their account: the password check, then in one transaction the
// delete and "identity.deleted" with the address the identity had. The refresh tokens go with
// the row; no "session.revoked".
class appIdentityEraser final : public identity::AppIdentityEraser {
 public:
  appIdentityEraser(identity::Service& identities, changeRunner& changes)
      : identities_(identities), changes_(changes) {}
  Status EraseUser(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                   std::string_view current_password) override;

 private:
  identity::Service& identities_;
  changeRunner& changes_;
};

// The sign-in lockout in front of the current-password checks (DELETE /me, PUT /me/password,
// DELETE /me/account). The password is first tried through the credential service under the
// identity's own sign-in key (the client address the guard recorded, its realm, its email), so a
// wrong password here counts toward the same lockout as a failed sign-in, and a locked key is
// refused here as there: identity::ErrInvalidCredentials, the wrapped operation not called. A
// password that passes is handed on, and the wrapped operation checks it once more.
class passwordLockout final : public identity::SelfEraser,
                              public identity::AppPasswordChanger,
                              public identity::AppIdentityEraser {
 public:
  // Everything given must outlive the object.
  passwordLockout(identity::Service& identities, credentials::Service& credentials,
                  identity::SelfEraser& self_eraser, identity::AppPasswordChanger& changer,
                  identity::AppIdentityEraser& eraser)
      : identities_(identities),
        credentials_(credentials),
        self_eraser_(self_eraser),
        changer_(changer),
        eraser_(eraser) {}
  Status EraseSelf(const Context& ctx, std::string_view identity_id,
                   std::string_view current_password) override;
  Status ChangePassword(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                        std::string_view current_password, std::string_view new_password) override;
  Status EraseUser(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                   std::string_view current_password) override;

 private:
  // OK when the password signs the identity in (of `realm_id` when given, else of its own
  // realm); ErrInvalidCredentials when it does not or the key is locked; the read's error
  // (identity::ErrNotFound) when the identity is not there.
  Status check(const Context& ctx, std::optional<std::string_view> realm_id,
               std::string_view identity_id, std::string_view password);

  identity::Service& identities_;
  credentials::Service& credentials_;
  identity::SelfEraser& self_eraser_;
  identity::AppPasswordChanger& changer_;
  identity::AppIdentityEraser& eraser_;
};

}  // namespace velmo::app
