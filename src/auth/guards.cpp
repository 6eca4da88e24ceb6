/*
 * Wraps a protected handler in request guards. One guard checks a console bearer token and the
 * subject's console membership. Another checks an API key and then a token issued for that key's
 * app. A third switches between the two on X-API-Key. On success a guard records the caller in
 * r.ctx and calls next; otherwise it answers itself and next never runs.
 */
#include "auth/guards.hpp"

#include <memory>
#include <utility>

#include "auth/guard_context.hpp"
#include "auth/respond.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/client_address.hpp"

namespace velmo::auth {

namespace {

// Matched case-sensitively with exactly one space: "bearer x" or "Bearer" alone fail the format
// check, while "Bearer  x" passes it and then fails verification on the leading space.
constexpr std::string_view kBearerPrefix = "Bearer ";

}  // namespace

void writeAppModeUnauthorized(server::ResponseWriter& w) {
  server::WriteJSONError(w, 401, "unauthorized");
}

void writeNoSession(server::ResponseWriter& w) { server::WriteJSONError(w, 401, "no session"); }

server::Handle JWTAuth(const token::Verifier& verifier, ConsoleAccounts& accounts,
                       std::string audience, int trusted_proxy_hops, server::Handle next) {
  // verifier and accounts are captured by reference, so both must outlive the returned handler;
  // audience and next are moved into it.
  return [&verifier, &accounts, audience = std::move(audience), trusted_proxy_hops,
          next = std::move(next)](server::ResponseWriter& w, server::Request& r,
                                  const server::Params& params) {
    const std::string_view header = r.headers.Get("Authorization");
    if (header.empty()) {
      logs::FromContext(r.ctx).Error("Missing Authorization header");
      return writePlainError(w, 401, "missing Authorization header");
    }
    if (!header.starts_with(kBearerPrefix)) {
      logs::FromContext(r.ctx).Error("Invalid Authorization header format");
      return writePlainError(w, 401, "invalid Authorization header");
    }
    Result<token::Claims> claims = verifier.Verify(header.substr(kBearerPrefix.size()), audience);
    if (!claims) {
      logs::FromContext(r.ctx).Error("Invalid or expired token", {logs::Err(claims.status())});
      return writePlainError(w, 401, "invalid or expired token");
    }
    // A well-signed console token is not enough: its subject must still be a console account.
    Result<bool> member = accounts.IsConsoleAccount(r.ctx, claims->subject);
    // A failed lookup answers 500. A subject that is not a console account gets the same 401 body
    // as a bad token, and only the log tells those two refusals apart.
    if (!member) {
      logs::FromContext(r.ctx).Error("Failed to look up console account",
                                     {logs::Err(member.status())});
      return writePlainError(w, 500, "failed to authenticate");
    }
    if (!*member) {
      logs::FromContext(r.ctx).Error("Token subject is not a console account");
      return writePlainError(w, 401, "invalid or expired token");
    }
    r.ctx = withIdentity(r.ctx, std::move(claims->subject), std::move(claims->family_id));
    r.ctx = withClientAddress(r.ctx, server::ClientAddress(r, trusted_proxy_hops));
    next(w, r, params);
  };
}

server::Handle AppModeAuth(const token::Verifier& verifier, AppKeyAuthenticator& keys,
                           int trusted_proxy_hops, server::Handle next) {
  return [&verifier, &keys, trusted_proxy_hops, next = std::move(next)](
             server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    const std::string_view header = r.headers.Get("Authorization");
    const std::string_view key = r.headers.Get("X-API-Key");
    // Every malformed input gets the same 401 with no log: a missing or non-Bearer header, "Bearer
    // " with nothing after it, or an absent key.
    if (!header.starts_with(kBearerPrefix) || header.size() == kBearerPrefix.size() ||
        key.empty()) {
      return writeAppModeUnauthorized(w);
    }
    // The key is checked before the token because the token's expected audience is the key's app
    // id.
    Result<APIKeyApp> app = keys.AuthenticateByAPIKey(r.ctx, std::string(key));
    if (!app) {
      // Only ErrInvalidAPIKey is a client refusal; any other error is logged and answers 500.
      if (Is(app, ErrInvalidAPIKey)) return writeAppModeUnauthorized(w);
      logs::FromContext(r.ctx).Error("Failed to authenticate app by api key",
                                     {logs::Err(app.status())});
      return server::WriteJSONError(w, 500, "failed to authenticate");
    }
    // Only a token issued for this very app passes: its audience is the app id.
    Result<token::Claims> claims =
        verifier.Verify(header.substr(kBearerPrefix.size()), app->app_id);
    // A token issued for the console or for another app fails here with the same silent 401.
    if (!claims) return writeAppModeUnauthorized(w);
    r.ctx = withIdentity(r.ctx, std::move(claims->subject), std::move(claims->family_id));
    r.ctx = WithAPIKeyApp(r.ctx, std::move(app->app_id), std::move(app->realm_id));
    r.ctx = withClientAddress(r.ctx, server::ClientAddress(r, trusted_proxy_hops));
    next(w, r, params);
  };
}

server::Handle SessionsAuth(const token::Verifier& verifier, AppKeyAuthenticator& keys,
                            ConsoleAccounts& accounts, std::string console_audience,
                            int trusted_proxy_hops, server::Handle next) {
  // Both inner guards share the one next handler.
  auto app_mode = AppModeAuth(verifier, keys, trusted_proxy_hops, next);
  // JWTAuth takes next by move only after AppModeAuth has taken its copy; swapping these two
  // statements would leave app mode with a moved-from handler.
  auto console =
      JWTAuth(verifier, accounts, std::move(console_audience), trusted_proxy_hops, std::move(next));
  return [app_mode = std::move(app_mode), console = std::move(console)](
             server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    // Any non-empty key selects app mode, so a console token sent together with a key is refused
    // there as unauthorized.
    if (!r.headers.Get("X-API-Key").empty()) return app_mode(w, r, params);
    // Without either header the answer is a JSON "no session", with no log.
    if (r.headers.Get("Authorization").empty()) return writeNoSession(w);
    console(w, r, params);
  };
}

}  // namespace velmo::auth
