// The two unguarded endpoints that create and renew sessions: POST /api/v1/login (console
// sign-in: access token and refresh cookie) and POST /api/v1/refresh (the console rotating its
// cookie, or an app client rotating its refresh token with its API key in OAuth style).
// The handlers hold no state of their own.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/app_key.hpp"
#include "auth/console_accounts.hpp"
#include "base/clock.hpp"
#include "credentials/service.hpp"
#include "servicekit/server/http.hpp"
#include "servicekit/server/router.hpp"
#include "servicekit/server/url.hpp"
#include "session/refresh.hpp"
#include "session/session.hpp"
#include "session/session_config.hpp"
#include "token/signer.hpp"

namespace velmo::session {

// Request bodies of these endpoints are read through this limit.
inline constexpr size_t kLoginBodyLimit = 1024;

// POST /api/v1/login: console sign-in, for console accounts only. A realm that is not a Console
// Realm is answered exactly like a wrong password, after the same password check. A body without
// realm_id signs in to the only Console Realm; while several exist it is refused with 400
// "realm_id is required". Everything given must outlive the handle.
server::Handle LoginHandler(credentials::Service& creds, auth::ConsoleAccounts& accounts,
                            const token::TokenIssuer& signer, Config cfg, RefreshTokenStore& store,
                            const Clock& clock = SystemClock());

// The gate of a password sign-in route (its rate limit included; a rate gate may stand before
// it): each request takes a place
// from `creds` (Admit) as it arrives and holds it until answered; when none is left it is
// answered at once, on the I/O thread, 503 with Retry-After: 1 and
// {"error":"service overloaded"}, counted as an overloaded attempt, and the route is not called.
// Under a flood the refusal costs no worker, no database statement and no rate-limit token.
// `wrap` wraps the refusal as the route itself is wrapped (request log, metrics). `creds` must
// outlive the gate.
server::Gate SignInGate(const credentials::Service& creds,
                        const std::function<server::Handle(server::Handle)>& wrap);

// POST /api/v1/refresh. Everything given must outlive the handle.
server::Handle RefreshHandler(const RefreshService& refresher, auth::AppKeyAuthenticator& keys);

// The app-client branch of Refresh, for a request that carried `api_key` in Basic credentials.
void refreshAppClient(server::ResponseWriter& w, server::Request& r,
                      const RefreshService& refresher, auth::AppKeyAuthenticator& keys,
                      const std::string& api_key);

// Content-Type application/json, `status`, and {"error":code}.
void writeOAuthError(server::ResponseWriter& w, int status, std::string_view code);

struct loginPayload {
  std::string realm_id;
  std::string email;
  std::string password;
};

// Decodes the first JSON value of `body` as a login payload. The value must end within the
// first `limit` bytes; what follows it is never looked at. nullopt for anything undecodable.
std::optional<loginPayload> decodeLoginPayload(std::string_view body, size_t limit);

// The API key of HTTP Basic credentials: scheme "Basic" in any letter case, padded standard
// base64 that decodes to a text with a colon; the key is everything after the first colon.
// nullopt when the request carries no such credentials.
std::optional<std::string> basicAPIKey(const server::Request& r);

// The form of a POST: the URL query and, for application/x-www-form-urlencoded bodies, the body,
// whose values come first. The first parse failure is returned alongside the values.
Status parseForm(const server::Request& r, server::QueryValues& form);

}  // namespace velmo::session
