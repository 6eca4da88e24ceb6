/*
 * Serves console sign-in and the refresh endpoint for both the console and app clients. Login
 * decodes a size-bounded JSON body, resolves the realm, runs the password check and the
 * console-realm check, then issues an access token, stores a new session family and sets the
 * refresh cookie. Refresh looks at HTTP Basic credentials first: when they yield an API key the
 * OAuth-style app branch parses the form, checks the grant type, authenticates the app and rotates
 * its bound token; otherwise the console cookie is rotated.
 */
#include "session/session_handlers.hpp"

#include <utility>

#include "auth/respond.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/security.hpp"
#include "servicekit/server/client_address.hpp"
#include "servicekit/server/cookie.hpp"
#include "servicekit/server/media_type.hpp"

namespace velmo::session {
namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first JSON value in `s` (leading white space included), or npos when it does
// not end inside `s`. `whole` tells whether `s` is the entire body: a bare scalar running to the
// end of a truncated body might continue beyond it. Only the value's extent is found here; the
// parser judges whether it is well formed.
size_t firstValueEnd(std::string_view s, bool whole) {
  // A body of only white space holds no value and yields npos.
  size_t i = 0;
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  const char c = s[i];
  // Objects, arrays and strings are scanned by bracket depth, tracking strings so brackets inside
  // them do not count. In `  {"a":1} tail` the scan starts at index 2, the brace at index 8 brings
  // the depth to 0, and 9 is returned.
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      const char ch = s[i];
      if (in_string) {
        // A backslash skips the escaped character, so an escaped quote does not end the string; a
        // trailing backslash leaves the value unended.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
          // A top-level string ends at its closing quote, since the depth is still 0.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        // Any closing bracket that brings the depth to 0 or below ends the value; whether it
        // matches its opener is left to the parser.
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // Scalars end at the first white space, comma, bracket or quote: `null,` ends at 4.
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (isJSONSpace(ch) || ch == ',' || ch == '}' || ch == ']' || ch == '{' || ch == '[' ||
        ch == '"') {
      return i;
    }
  }
  // In a truncated head a scalar reaching the end, such as 12, might be the start of 1234, so only
  // a whole body lets it end there.
  return whole ? s.size() : std::string_view::npos;
}

nlohmann::ordered_json tokenBody(const std::string& access_token) {
  return nlohmann::ordered_json{{"token", access_token}};
}

}  // namespace

std::optional<loginPayload> decodeLoginPayload(std::string_view body, size_t limit) {
  // With limit 1024, an object whose closing brace is byte 1025 is cut before it, so firstValueEnd
  // returns npos and the body is refused; a value ending within 1024 bytes is accepted whatever
  // follows.
  const bool whole = body.size() <= limit;
  const std::string_view head = whole ? body : body.substr(0, limit);
  const size_t end = firstValueEnd(head, whole);
  if (end == std::string_view::npos) return std::nullopt;
  nlohmann::json v;
  if (!json::Parse(head.substr(0, end), v)) return std::nullopt;
  loginPayload p;
  if (v.is_null()) return p;  // decodes to nothing, like an empty object
  if (!v.is_object()) return std::nullopt;
  // Missing or null members leave their field empty; a member of any other non-string type refuses
  // the whole body; other members are ignored.
  for (auto [name, field] : {std::pair{"realm_id", &p.realm_id}, std::pair{"email", &p.email},
                             std::pair{"password", &p.password}}) {
    const auto it = v.find(name);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return p;
}

std::optional<std::string> basicAPIKey(const server::Request& r) {
  const std::string_view header = r.headers.Get("Authorization");
  constexpr std::string_view kPrefix = "Basic ";
  // The length check comes first so a short header such as "Basic" is refused before the prefix is
  // compared; the scheme matches in any letter case.
  if (header.size() < kPrefix.size() ||
      !server::EqualFold(header.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  // Everything after the single space goes to the decoder as is; a failed decode means no
  // credentials.
  std::optional<std::string> decoded = Base64Decode(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // "id:" gives an empty key, which still counts as credentials; ":a:b" gives "a:b".
  return decoded->substr(colon + 1);
}

Status parseForm(const server::Request& r, server::QueryValues& form) {
  Status first;
  // A missing Content-Type counts as octet-stream, so only a declared urlencoded body is parsed.
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    std::string_view ct = r.headers.Get("Content-Type");
    if (ct.empty()) ct = "application/octet-stream";
    // A malformed media type becomes the first error, but parsing goes on and the caller still
    // gets the values read.
    const std::string media = server::ParseMediaType(ct, first);
    if (media == server::kFormMediaType) {
      Status body_err;
      form = server::ParseQuery(r.body, &body_err);
      if (first.ok()) first = body_err;
    }
  }
  Status query_err;
  server::QueryValues query = server::ParseQuery(r.raw_query, &query_err);
  if (first.ok()) first = query_err;
  // Query values are appended after the body's, so the body's value is the one the tests see win.
  for (const auto& [name, values] : query.All()) {
    for (const auto& value : values) form.Add(name, value);
  }
  return first;
}

void writeOAuthError(server::ResponseWriter& w, int status, std::string_view code) {
  server::WriteJSONError(w, status, code);
}

server::Handle LoginHandler(credentials::Service& creds, auth::ConsoleAccounts& accounts,
                            const token::TokenIssuer& signer, Config cfg, RefreshTokenStore& store,
                            const Clock& clock) {
  // cfg is moved into the closure; every other dependency is held by reference.
  return [&creds, &accounts, &signer, cfg = std::move(cfg), &store, &clock](
             server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::optional<loginPayload> p = decodeLoginPayload(r.body, kLoginBodyLimit);
    if (!p) return auth::writeBareError(w, 400, "invalid request body");
    if (p->realm_id.empty()) {
      // The usual deployment has one Console Realm, and nobody should have to type its id.
      Result<std::vector<std::string>> realms = accounts.ConsoleRealmIDs(r.ctx);
      if (!realms) {
        logs::FromContext(r.ctx).Error("Failed to list console realms",
                                       {logs::Err(realms.status())});
        return auth::writeBareError(w, 500, "internal error");
      }
      // Several realms are refused before an empty list, and these answers come before any
      // password check.
      if (realms->size() > 1) return auth::writeBareError(w, 400, "realm_id is required");
      if (realms->empty()) return auth::writeBareError(w, 401, "invalid credentials");
      p->realm_id = std::move(realms->front());
    }
    const std::string ip = server::ClientAddress(r, cfg.trusted_proxy_hops);
    // Both checks run whatever the other says, so that an app's realm costs the same as a wrong
    // password and the answer tells nothing about its users; under overload nothing more is asked.
    Result<std::string> identity_id =
        creds.AuthorizeCredentials(r.ctx, p->realm_id, p->email, p->password, ip);
    // Only overload is judged before the realm lookup; every other credential failure waits until
    // after it.
    if (Is(identity_id, credentials::ErrOverloaded)) {
      w.Header().Set("Retry-After", "1");
      return auth::writeBareError(w, 503, "service overloaded");
    }
    // The lookup runs even after a wrong password, and its failure answers 401, not 500, so the
    // answer matches bad credentials.
    Result<bool> console = accounts.IsConsoleRealm(r.ctx, p->realm_id);
    if (!console) {
      logs::FromContext(r.ctx).Error("Failed to look up realm", {logs::Err(console.status())});
      return auth::writeBareError(w, 401, "invalid credentials");
    }
    if (!*console) {
      // Logged only for a right password offered in a non-console realm.
      if (identity_id) {
        logs::FromContext(r.ctx).Error("Console sign-in refused outside a console realm",
                                       {{"realm_id", p->realm_id}});
      }
      return auth::writeBareError(w, 401, "invalid credentials");
    }
    if (!identity_id) return auth::writeBareError(w, 401, "invalid credentials");

    const std::string family_id = NewUUID();
    // Signing comes before storing, so a signing failure leaves no row; a storage failure then
    // discards the token and sets no cookie.
    Result<std::string> access = issueAccessToken(signer, cfg, *identity_id, family_id);
    if (!access) {
      logs::FromContext(r.ctx).Error("Failed to generate access token",
                                     {logs::Err(access.status())});
      return auth::writeBareError(w, 500, "failed to generate token");
    }
    Result<StartedSession> session =
        startSession(r.ctx, store, cfg, clock, *identity_id, family_id, std::nullopt, r);
    if (!session) {
      logs::FromContext(r.ctx).Error("Failed to start session", {logs::Err(session.status())});
      return auth::writeBareError(w, 500, "failed to start session");
    }
    setRefreshCookie(w, session->plaintext, session->expires_at);
    auth::setNoStore(w);
    server::WriteJSON(w, 200, tokenBody(*access));
  };
}

server::Gate SignInGate(const credentials::Service& creds,
                        const std::function<server::Handle(server::Handle)>& wrap) {
  server::Handle refuse = [](server::ResponseWriter& w, server::Request&, const server::Params&) {
    metrics::LoginAttempts(metrics::kLoginOverloaded).Inc();
    server::WriteOverloaded(w);
  };
  // wrap is applied once, here; each request's admission asks creds for a place.
  return server::Gate{[&creds](const server::Request&) { return creds.Admit(); },
                      wrap(std::move(refuse))};
}

void refreshAppClient(server::ResponseWriter& w, server::Request& r,
                      const RefreshService& refresher, auth::AppKeyAuthenticator& keys,
                      const std::string& api_key) {
  server::QueryValues form;
  if (!parseForm(r, form).ok()) return writeOAuthError(w, 400, "invalid_request");
  // The grant type is judged before the key is looked at.
  if (form.Get("grant_type") != "refresh_token") {
    return writeOAuthError(w, 400, "unsupported_grant_type");
  }
  // The key is checked after the grant type but before the refresh token is read.
  Result<auth::APIKeyApp> app = keys.AuthenticateByAPIKey(r.ctx, api_key);
  if (!app) {
    // Only ErrInvalidAPIKey is answered as the client's fault; any other failure is logged as a
    // server error.
    if (Is(app, auth::ErrInvalidAPIKey)) return writeOAuthError(w, 401, "invalid_client");
    logs::FromContext(r.ctx).Error("Failed to authenticate app on refresh",
                                   {logs::Err(app.status())});
    return writeOAuthError(w, 500, "server_error");
  }
  const std::string refresh_token(form.Get("refresh_token"));
  if (refresh_token.empty()) return writeOAuthError(w, 400, "invalid_request");
  // The app id binds the refresh, so another app's or a console token is refused as invalid_grant.
  Result<RefreshResult> res = refresher.refresh(r.ctx, refresh_token, app->app_id);
  if (!res) {
    if (Is(res, ErrRefreshRejected)) return writeOAuthError(w, 400, "invalid_grant");
    logs::FromContext(r.ctx).Error("Failed to refresh app session", {logs::Err(res.status())});
    return writeOAuthError(w, 500, "server_error");
  }
  auth::setNoStore(w);
  // ordered_json keeps this field order; app clients get the rotated token in the body, never a
  // cookie.
  server::WriteJSON(w, 200,
                    nlohmann::ordered_json{{"access_token", res->access_token},
                                           {"refresh_token", res->cookie_plaintext},
                                           {"token_type", "Bearer"}});
}

server::Handle RefreshHandler(const RefreshService& refresher, auth::AppKeyAuthenticator& keys) {
  return [&refresher, &keys](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    // Basic credentials yielding a key, even an empty one, take the app branch, so a console
    // cookie sent alongside is ignored.
    if (std::optional<std::string> key = basicAPIKey(r)) {
      return refreshAppClient(w, r, refresher, keys, *key);
    }
    // Basic credentials that do not decode or lack a colon fall through to the console cookie.
    const std::optional<std::string> cookie = server::RequestCookie(r, kRefreshCookieName);
    if (!cookie || cookie->empty()) return auth::writeBareError(w, 401, "missing refresh token");
    Result<RefreshResult> res = refresher.Refresh(r.ctx, *cookie);
    if (!res) {
      // A rejected cookie is left in place: the console signs in again.
      if (Is(res, ErrRefreshRejected)) return auth::writeBareError(w, 401, "invalid refresh token");
      logs::FromContext(r.ctx).Error("Failed to refresh session", {logs::Err(res.status())});
      return auth::writeBareError(w, 500, "failed to refresh session");
    }
    setRefreshCookie(w, res->cookie_plaintext, res->cookie_expiry);
    auth::setNoStore(w);
    server::WriteJSON(w, 200, tokenBody(res->access_token));
  };
}

}  // namespace velmo::session
