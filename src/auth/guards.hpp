// Request guards: wrappers that stand between the router and a protected handler. Each admits
// the request with the caller recorded in the request context (guard_context.hpp), or answers
// 401 (or 500) itself without calling the handler. Guards hold no state; they are safe to run on
// any number of requests at once.
#pragma once

#include <string>

#include "auth/app_key.hpp"
#include "auth/console_accounts.hpp"
#include "servicekit/server/http.hpp"
#include "token/verifier.hpp"

namespace velmo::auth {

// Admits a console user: "Authorization: Bearer <token>" with a token for `audience` whose
// subject is, at the time of the request, a console account (`accounts` is asked on every
// request, so an account that is deleted, disabled or not of a Console Realm is refused at once).
// Records the identity id and family id. Its 401 answers are plain text with a JSON body; a
// failed lookup answers 500.
server::Handle JWTAuth(const token::Verifier& verifier, ConsoleAccounts& accounts,
                       std::string audience, int trusted_proxy_hops, server::Handle next);

// Admits an app acting for one of its users: a valid key in X-API-Key and a bearer token issued
// for that key's app. Records the identity, family, app and app realm ids. Both guards also
// record the client address (server::ClientAddress with `trusted_proxy_hops`), which the
// lockout of a current-password check counts by.
server::Handle AppModeAuth(const token::Verifier& verifier, AppKeyAuthenticator& keys,
                           int trusted_proxy_hops, server::Handle next);

// Admits either: app mode when X-API-Key is present, otherwise the console guard.
server::Handle SessionsAuth(const token::Verifier& verifier, AppKeyAuthenticator& keys,
                            ConsoleAccounts& accounts, std::string console_audience,
                            int trusted_proxy_hops, server::Handle next);

// 401 {"error":"unauthorized"} as JSON: every app-mode refusal.
void writeAppModeUnauthorized(server::ResponseWriter& w);
// 401 {"error":"no session"} as JSON.
void writeNoSession(server::ResponseWriter& w);

}  // namespace velmo::auth
