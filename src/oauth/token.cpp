#include "oauth/token.hpp"

#include <nlohmann/json.hpp>
#include <string_view>

#include "auth/respond.hpp"
#include "auth/session_handlers.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::oauth {
namespace {

// A refusal: the status and the OAuth 2.0 error code sent as {"error":code}.
struct oauthError {
  int status;
  std::string_view code;
};

constexpr oauthError kInvalidRequest{400, "invalid_request"};
constexpr oauthError kUnsupportedGrantType{400, "unsupported_grant_type"};
constexpr oauthError kInvalidClient{401, "invalid_client"};
constexpr oauthError kInvalidGrant{400, "invalid_grant"};
constexpr oauthError kServerError{500, "server_error"};

void writeError(server::ResponseWriter& w, const oauthError& e) {
  auth::writeOAuthError(w, e.status, e.code);
}

// The success answer; no lifetime, scope or ID token is sent.
struct tokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string_view token_type = "Bearer";

  nlohmann::ordered_json ToJSON() const {
    return nlohmann::ordered_json{{"access_token", access_token},
                                  {"refresh_token", refresh_token},
                                  {"token_type", token_type}};
  }
};

}  // namespace

std::optional<std::string> clientSecret(const server::Request& r, const server::QueryValues& form) {
  if (std::optional<std::string> key = auth::basicAPIKey(r); key && !key->empty()) return key;
  if (std::string_view secret = form.Get("client_secret"); !secret.empty()) {
    return std::string(secret);
  }
  return std::nullopt;
}

server::Handle Token(AppKeyAuthenticator& keys, Codes& codes, Sessions& sessions) {
  return [&keys, &codes, &sessions](server::ResponseWriter& w, server::Request& r,
                                    const server::Params&) {
    server::QueryValues form;
    if (r.body.size() > kTokenBodyLimit || !auth::parseForm(r, form).ok()) {
      return writeError(w, kInvalidRequest);
    }
    // A credential in the URL ends up in logs and browser histories: refused, whatever else
    // the request carries.
    if (server::ParseQuery(r.raw_query).Has("client_secret")) {
      return writeError(w, kInvalidRequest);
    }
    // The grant type is judged before the client is looked at.
    if (form.Get("grant_type") != "authorization_code") {
      return writeError(w, kUnsupportedGrantType);
    }
    const std::optional<std::string> key = clientSecret(r, form);
    if (!key) return writeError(w, kInvalidClient);
    Result<auth::APIKeyApp> app = keys.AuthenticateByAPIKey(r.ctx, *key);
    if (!app) {
      if (Is(app, auth::ErrInvalidAPIKey)) return writeError(w, kInvalidClient);
      logs::FromContext(r.ctx).Error("Failed to authenticate app", {logs::Err(app.status())});
      return writeError(w, kServerError);
    }
    if (std::string_view client_id = form.Get("client_id");
        !client_id.empty() && client_id != app->app_id) {
      return writeError(w, kInvalidClient);
    }
    // Whatever made the redemption fail, the client is told only that the grant is unusable.
    Result<authcode::Grant> grant =
        codes.Redeem(r.ctx, form.Get("code"), app->app_id, form.Get("redirect_uri"));
    if (!grant) return writeError(w, kInvalidGrant);
    // The session's audience is the authenticated app; the grant's realm and redirect URI have
    // served their purpose.
    Result<AppSession> session = sessions.IssueAppSession(r.ctx, grant->IdentityID, app->app_id, r);
    if (!session) {
      logs::FromContext(r.ctx).Error("Failed to issue app session", {logs::Err(session.status())});
      return writeError(w, kServerError);
    }
    // The answer carries bearer tokens: no browser or intermediary may keep a copy.
    auth::setNoStore(w);
    auth::writeJSON(
        w, 200,
        tokenResponse{std::move(session->access_token), std::move(session->refresh_token)}
            .ToJSON());
  };
}

}  // namespace velmo::oauth
