// The adapters behind the identity endpoints: they add what the identity service leaves to its
// callers, ending sessions and telling the realm's apps through webhooks. Each holds references only; what it is given must outlive it. All are safe for
// concurrent use.
#pragma once

#include <string_view>

#include "auth/sessions.hpp"
#include "identity/handlers.hpp"
#include "identity/service.hpp"
#include "server/webhook_adapters.hpp"
#include "webhook/service.hpp"

namespace velmo::server_main {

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

// An app's end user changing their password: the checked change, then
// endSessionsAfterPasswordSet with the reason "password_change". An error after the change
// leaves the new password in force.
class appPasswordChanger final : public identity::AppPasswordChanger {
 public:
  appPasswordChanger(identity::Service& identities, const auth::SessionService& sessions,
                     webhook::Service& webhooks)
      : identities_(identities), sessions_(sessions), webhooks_(webhooks) {}
  Status ChangePassword(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                        std::string_view current_password, std::string_view new_password) override;

 private:
  identity::Service& identities_;
  const auth::SessionService& sessions_;
  webhook::Service& webhooks_;
};

// An app's end user erasing their account: the password-checked erase, then "identity.deleted"
// with the address the identity had. The refresh tokens go with the row; no "session.revoked".
class appIdentityEraser final : public identity::AppIdentityEraser {
 public:
  appIdentityEraser(identity::Service& identities, webhook::Service& webhooks)
      : identities_(identities), webhooks_(webhooks) {}
  Status EraseUser(const Context& ctx, std::string_view realm_id, std::string_view identity_id,
                   std::string_view current_password) override;

 private:
  identity::Service& identities_;
  webhook::Service& webhooks_;
};

}  // namespace velmo::server_main
