#include "oauth/token.hpp"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "auth/respond.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "registry/registry.hpp"
#include "servicekit/logs/logger.hpp"
#include "session/session_handlers.hpp"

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
  session::writeOAuthError(w, e.status, e.code);
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// An authenticated client: the app, and whether it is a public client (no secret).
struct client {
  std::string app_id;
  bool is_public = false;
};

// The client of a token or revocation request, or nullopt after answering. A secret is an API
// key of a confidential client; without one, client_id must name a public client.
std::optional<client> authenticateClient(server::ResponseWriter& w, server::Request& r,
                                         const server::QueryValues& form, AppKeyAuthenticator& keys,
                                         Apps& apps) {
  const clientCredentials creds = clientCredentialsOf(r, form);
  if (creds.secret.empty()) {
    if (creds.client_id.empty()) {
      writeError(w, kInvalidClient);
      return std::nullopt;
    }
    Result<registry::App> app = apps.LookupApp(r.ctx, creds.client_id);
    if (!app) {
      if (!Is(app, registry::ErrNotFound)) {
        logs::FromContext(r.ctx).Error("Failed to look up client", {logs::Err(app.status())});
        writeError(w, kServerError);
        return std::nullopt;
      }
      writeError(w, kInvalidClient);
      return std::nullopt;
    }
    // A confidential client must prove itself with its key.
    if (app->client_type != registry::kPublicClient) {
      writeError(w, kInvalidClient);
      return std::nullopt;
    }
    return client{std::move(app->id), true};
  }
  Result<auth::APIKeyApp> app = keys.AuthenticateByAPIKey(r.ctx, creds.secret);
  if (!app) {
    if (Is(app, auth::ErrInvalidAPIKey)) {
      writeError(w, kInvalidClient);
      return std::nullopt;
    }
    logs::FromContext(r.ctx).Error("Failed to authenticate app", {logs::Err(app.status())});
    writeError(w, kServerError);
    return std::nullopt;
  }
  if (!creds.client_id.empty() && creds.client_id != app->app_id) {
    writeError(w, kInvalidClient);
    return std::nullopt;
  }
  return client{std::move(app->app_id), false};
}

// The form of a token or revocation request, or nullopt after answering invalid_request.
std::optional<server::QueryValues> readForm(server::ResponseWriter& w, server::Request& r) {
  server::QueryValues form;
  if (r.body.size() > kTokenBodyLimit || !session::parseForm(r, form).ok()) {
    writeError(w, kInvalidRequest);
    return std::nullopt;
  }
  // A credential in the URL ends up in logs and browser histories: refused, whatever else the
  // request carries.
  if (server::ParseQuery(r.raw_query).Has("client_secret")) {
    writeError(w, kInvalidRequest);
    return std::nullopt;
  }
  return form;
}

// The answer carries bearer tokens: no browser or intermediary may keep a copy.
void writeTokens(server::ResponseWriter& w, const nlohmann::ordered_json& body) {
  auth::setNoStore(w);
  server::WriteJSON(w, 200, body);
}

void exchangeCode(server::ResponseWriter& w, server::Request& r, const server::QueryValues& form,
                  const client& c, const TokenEndpoint& e) {
  // Whatever made the redemption fail, the client is told only that the grant is unusable.
  Result<authcode::Grant> grant =
      e.codes.Redeem(r.ctx, form.Get("code"), c.app_id, form.Get("redirect_uri"));
  if (!grant) return writeError(w, kInvalidGrant);
  // The code is spent either way: a guessed verifier gets one try per code.
  const std::string_view verifier = form.Get("code_verifier");
  if (grant->code_challenge.empty()) {
    // A verifier for a code issued without a challenge means the request was tampered with; a
    // public client's code always has one.
    if (!verifier.empty() || c.is_public) return writeError(w, kInvalidGrant);
  } else if (!verifierMatches(verifier, grant->code_challenge)) {
    return writeError(w, kInvalidGrant);
  }
  // The session's audience is the authenticated app; the grant's realm and redirect URI have
  // served their purpose.
  Result<AppSession> session =
      e.sessions.IssueAppSession(r.ctx, grant->identity_id, c.app_id, grant->scope, r);
  if (!session) {
    logs::FromContext(r.ctx).Error("Failed to issue app session", {logs::Err(session.status())});
    return writeError(w, kServerError);
  }
  nlohmann::ordered_json body{{"access_token", session->access_token},
                              {"refresh_token", session->refresh_token},
                              {"token_type", "Bearer"},
                              {"expires_in", e.access_ttl.count()}};
  if (hasScope(grant->scope, "openid")) {
    Result<std::string> id_token =
        e.id_tokens.Issue(r.ctx, *grant, c.app_id, session->access_token);
    if (!id_token) {
      logs::FromContext(r.ctx).Error("Failed to issue ID token", {logs::Err(id_token.status())});
      return writeError(w, kServerError);
    }
    body["id_token"] = std::move(*id_token);
  }
  if (!grant->scope.empty()) body["scope"] = grant->scope;
  writeTokens(w, body);
}

void rotateRefreshToken(server::ResponseWriter& w, server::Request& r,
                        const server::QueryValues& form, const client& c, const TokenEndpoint& e) {
  const std::string refresh_token(form.Get("refresh_token"));
  if (refresh_token.empty()) return writeError(w, kInvalidRequest);
  Result<session::RefreshResult> res = e.rotations.Rotate(r.ctx, refresh_token, c.app_id);
  if (!res) {
    if (Is(res, session::ErrRefreshRejected)) return writeError(w, kInvalidGrant);
    logs::FromContext(r.ctx).Error("Failed to refresh app session", {logs::Err(res.status())});
    return writeError(w, kServerError);
  }
  writeTokens(w, nlohmann::ordered_json{{"access_token", res->access_token},
                                        {"refresh_token", res->cookie_plaintext},
                                        {"token_type", "Bearer"},
                                        {"expires_in", e.access_ttl.count()}});
}

}  // namespace

clientCredentials clientCredentialsOf(const server::Request& r, const server::QueryValues& form) {
  clientCredentials out{std::string(form.Get("client_id")), {}};
  if (std::optional<std::string> key = session::basicAPIKey(r); key && !key->empty()) {
    if (Result<std::string> decoded = server::QueryUnescape(*key); decoded) {
      out.secret = std::move(*decoded);
    }
  }
  if (out.secret.empty()) out.secret = std::string(form.Get("client_secret"));
  return out;
}

std::optional<std::string> clientSecret(const server::Request& r, const server::QueryValues& form) {
  clientCredentials creds = clientCredentialsOf(r, form);
  if (creds.secret.empty()) return std::nullopt;
  return std::move(creds.secret);
}

bool verifierMatches(std::string_view verifier, std::string_view challenge) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (char c : verifier) {
    if (!isUnreserved(c)) return false;
  }
  return ConstantTimeEqual(Base64URLEncode(SHA256(verifier)), challenge);
}

Status StoreRevocations::Revoke(const Context& ctx, const std::string& refresh_token,
                                const std::string& app_id) {
  return store_.Transact(
      ctx, session::hashRefreshToken(refresh_token),
      [&](session::RefreshTx& tx, const std::optional<session::RefreshToken>& row) -> Status {
        // Another client's token is left alone, and it is not told whether the token exists.
        if (!row || row->app_id != app_id) return OkStatus();
        return tx.DeleteFamily(ctx, row->family_id);
      });
}

Result<std::string> SignerIDTokens::Issue(const Context& ctx, const authcode::Grant& grant,
                                          const std::string& app_id,
                                          const std::string& access_token) {
  using std::chrono::floor;
  using std::chrono::seconds;
  VELMO_ASSIGN_OR_RETURN(identity::Identity who, identities_.Get(ctx, grant.identity_id));
  // One key for the claims and the signature: the ring may change its current key meanwhile.
  const token::Signer signer = keys_.Current();
  const TimePoint now = clock_.Now();
  // at_hash: the left half of the SHA-256 of the access token's ASCII text.
  const std::string digest = SHA256(access_token);
  nlohmann::ordered_json claims{
      {"iss", signer.Issuer()},
      {"sub", grant.identity_id},
      {"aud", app_id},
      {"exp", floor<seconds>((now + ttl_).time_since_epoch()).count()},
      {"iat", floor<seconds>(now.time_since_epoch()).count()},
      {"auth_time", floor<seconds>(grant.auth_time.time_since_epoch()).count()},
      {"at_hash", Base64URLEncode(std::string_view(digest).substr(0, digest.size() / 2))},
  };
  if (!grant.nonce.empty()) claims["nonce"] = grant.nonce;
  if (hasScope(grant.scope, "email")) {
    claims["email"] = who.email;
    claims["email_verified"] = who.email_verified;
  }
  return signer.SignJWT(json::Encode(claims));
}

server::Handle TokenHandler(const TokenEndpoint& endpoint) {
  return [e = endpoint](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::optional<server::QueryValues> form = readForm(w, r);
    if (!form) return;
    // The grant type is judged before the client is looked at.
    const std::string_view grant_type = form->Get("grant_type");
    if (grant_type != "authorization_code" && grant_type != "refresh_token") {
      return writeError(w, kUnsupportedGrantType);
    }
    std::optional<client> c = authenticateClient(w, r, *form, e.keys, e.apps);
    if (!c) return;
    if (grant_type == "refresh_token") return rotateRefreshToken(w, r, *form, *c, e);
    exchangeCode(w, r, *form, *c, e);
  };
}

server::Handle RevokeHandler(const TokenEndpoint& endpoint) {
  return [e = endpoint](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::optional<server::QueryValues> form = readForm(w, r);
    if (!form) return;
    std::optional<client> c = authenticateClient(w, r, *form, e.keys, e.apps);
    if (!c) return;
    const std::string token(form->Get("token"));
    if (token.empty()) return writeError(w, kInvalidRequest);
    // Access tokens are not stored and live minutes; only a refresh token ends a session.
    if (Status s = e.revocations.Revoke(r.ctx, token, c->app_id); !s.ok()) {
      logs::FromContext(r.ctx).Error("Failed to revoke token", {logs::Err(s)});
      return writeError(w, kServerError);
    }
    auth::setNoStore(w);
    w.WriteHeader(200);
  };
}

}  // namespace velmo::oauth
