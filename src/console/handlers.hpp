// The console endpoints for the identities of an app's realm: HTTP in, HTTP out. Every route sits
// behind the console guard; the owner of every operation is the identity the guard recorded in
// the request context, the app and identity come from the path parameters `id` and `identityId`.
// The handlers hold no state of their own; the manager given must outlive the handle.
#pragma once

#include <cstddef>

#include "console/service.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::console {

// Request bodies are read through this limit; a longer body is answered like one that does not
// decode.
inline constexpr size_t kBodyLimit = 1024;
// The page length of an identity search that names none.
inline constexpr int kDefaultPageLimit = 50;

// Every handler answers a missing or foreign app and an identity outside the app's realm alike
// with 404 {"error":"not found"}, a taken address with 409, and any other failure with 500
// {"error":"internal error"} after logging "console admin operation failed".

// GET /api/v1/apps/:id/identities: 200 with every identity of the realm, oldest first, as an
// array. With any of the query parameters `q` (email contains, any letter case), `limit` (1 to
// 200, default 50) and `cursor` (a previous page's next_cursor): 200 with
// {"identities":[...],"next_cursor":"","total":N} (next_cursor empty on the last page); 400 for
// a limit out of range or a cursor not handed out here.
server::Handle ListIdentitiesHandler(AdminManager& admin);
// POST /api/v1/apps/:id/identities/:identityId/verification-email: 204 once a new verification
// link is on its way; 409 {"error":"email already verified"}.
server::Handle ResendVerificationHandler(AdminManager& admin);
// POST /api/v1/apps/:id/identities {"email","password"}: 201 with the new identity.
server::Handle CreateIdentityHandler(AdminManager& admin);
// PATCH /api/v1/apps/:id/identities/:identityId {"email"?,"disabled"?}: the address first, then
// the flag; 200 with the identity after the last change.
server::Handle UpdateIdentityHandler(AdminManager& admin);
// DELETE /api/v1/apps/:id/identities/:identityId: 204.
server::Handle DeleteIdentityHandler(AdminManager& admin);
// POST /api/v1/apps/:id/identities/:identityId/password {"password"}: 204; every session ends.
server::Handle ResetPasswordHandler(AdminManager& admin);
// DELETE /api/v1/apps/:id/identities/:identityId/sessions: 204.
server::Handle RevokeSessionsHandler(AdminManager& admin);

}  // namespace velmo::console
