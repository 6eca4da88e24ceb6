// The HTTP side of emailed links. Browsers open the links on hosted pages: GET /verify-email and
// GET /reset-password only show a page whose button posts the token back, so opening a link
// never changes anything; the POSTs of the same paths consume the token. Apps drive the same
// flows through /api/v1/verify-email, /api/v1/forgot-password and /api/v1/reset-password.
// Token problems (unknown, other purpose, used, expired) always get one and the same answer, and
// forgot-password answers alike whether or not the address has an account. None of these routes
// is guarded; the handles hold no state of their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "email/pages.hpp"
#include "email/service.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::email {

// Marks an identity's address as verified. Fails with the identity package's not-found error
// when the identity is gone, or a store error. Safe for concurrent use.
class Marker {
 public:
  virtual ~Marker() = default;
  virtual Status MarkEmailVerified(const Context& ctx, std::string_view realm_id,
                                   std::string_view identity_id) = 0;
};

// The realm and display name of an app.
struct AppRealm {
  std::string realm_id;
  std::string app_name;
};

// Resolves the app a forgot-password request names. Fails for an unknown app or a store error;
// the caller treats both alike. Safe for concurrent use.
class AppDirectory {
 public:
  virtual ~AppDirectory() = default;
  virtual Result<AppRealm> RealmForApp(const Context& ctx, std::string_view app_id) = 0;
};

// Finds the identity with this address in the realm, the address compared exactly as given.
// Returns its id, nullopt when there is none, or a store error. Safe for concurrent use.
class IdentityLocator {
 public:
  virtual ~IdentityLocator() = default;
  virtual Result<std::optional<std::string>> FindByEmail(const Context& ctx,
                                                         std::string_view realm_id,
                                                         std::string_view email) = 0;
};

// Applies a password reset in two steps: the new password is hashed before the link is spent, so
// a reset that cannot be hashed now (the hashing queue is full) leaves the link working. Safe for
// concurrent use.
class PasswordResetter {
 public:
  virtual ~PasswordResetter() = default;
  // The hash to store for `new_password`. Fails with identity::ErrHashOverloaded while the
  // hashing queue is full, or another hashing error (a password over 72 bytes).
  virtual Result<std::string> HashNewPassword(const Context& ctx,
                                              std::string_view new_password) = 0;
  // Stores `password_hash` as the identity's password and ends every session of the identity.
  // Fails with the identity package's not-found error when the identity is gone from the realm,
  // or a store error.
  virtual Status ApplyReset(const Context& ctx, std::string_view realm_id,
                            std::string_view identity_id, std::string_view password_hash) = 0;
};

// Body limits. A body that runs past its limit is treated like one that does not decode.
inline constexpr size_t kVerifyBodyLimit = 1024;
inline constexpr size_t kResetBodyLimit = 4096;
inline constexpr size_t kForgotPasswordBodyLimit = 4096;

// Every collaborator must outlive the handles built with it.

// GET /verify-email: the "verify" page carrying the query's token for a browser (Accept holds
// text/html), {"token":…} otherwise. Looks nothing up.
server::Handle VerifyEmailFormHandler(const Pages& pages);
// POST /verify-email: consumes a verification token from a form or JSON body, answering a page
// or JSON according to Accept.
server::Handle SubmitVerifyEmailHandler(const Pages& pages, TokenVerifier& tokens, Marker& marker);
// POST /api/v1/verify-email: the same with {"token":…} and JSON answers only.
server::Handle VerifyHandler(TokenVerifier& tokens, Marker& marker);

// GET /reset-password: the "reset" page carrying the query's token, or {"token":…}.
server::Handle ResetPasswordFormHandler(const Pages& pages);
// POST /reset-password: consumes a reset token from a form or JSON body (token, new_password)
// and sets the new password.
server::Handle SubmitResetPasswordHandler(const Pages& pages, ResetConsumer& tokens,
                                          PasswordResetter& resetter);
// POST /api/v1/forgot-password: queues a reset link when the address belongs to an identity of
// the app's realm (stored before the answer), and otherwise does the same work without storing
// anything (ResetSender::SendNoReset); the answer never tells whether it does.
server::Handle ForgotPasswordHandler(AppDirectory& apps, IdentityLocator& identities,
                                     ResetSender& sender);
// POST /api/v1/reset-password: {"token":…,"password":…}; a password that
// identity::CheckNewPassword refuses is answered 400 before the token is consumed.
server::Handle ResetPasswordHandler(ResetConsumer& tokens, PasswordResetter& resetter);

}  // namespace velmo::email
