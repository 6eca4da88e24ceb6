// The session endpoints, behind SessionsAuth: a console user (console token) or an app acting
// for a user (API key and the user's token) sees and ends the sessions of the identity the token
// names, and never any other identity's. An app reaches only the sessions bound to itself; the
// console reaches every session of its identity. The handlers hold no state of their own.
#pragma once

#include <optional>
#include <string>

#include "servicekit/server/http.hpp"
#include "session/sessions.hpp"

namespace velmo::session {

// GET /api/v1/sessions: 200 with the JSON array of sessions (newest first, [] when none).
// In app mode the list holds the calling app's sessions only.
server::Handle ListSessionsHandler(const SessionService& sessions);

// DELETE /api/v1/sessions: ends every session but the current one (in app mode, every other
// session of the calling app); 204.
server::Handle RevokeOtherSessionsHandler(const SessionService& sessions);

// DELETE /api/v1/sessions/:familyId: ends one session; 204, or 404 when the identity has no
// such session (in app mode: none of the calling app). A console caller ending its own current
// session also gets the refresh cookie cleared.
server::Handle RevokeSessionHandler(const SessionService& sessions);

// The list filter: the query parameter app_id when it is non-empty.
std::optional<std::string> appIDFilter(const server::Request& r);

// The app of an app-mode request (its API key's app); nullopt for the console.
std::optional<std::string> callingApp(const Context& ctx);

}  // namespace velmo::session
