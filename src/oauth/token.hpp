// Package oauth: the OAuth side of an app's sign-in. This header holds the token endpoint,
// POST /api/v1/token, where an app exchanges an authorization code from the hosted sign-in for
// an access token, the first refresh token of a new session and, when the code's scope held
// "openid", an ID token, or rotates a refresh token (grant_type=refresh_token); and the
// revocation endpoint, POST /oauth/revoke, which ends the session a refresh token belongs to.
// A confidential client authenticates with one of its API keys (HTTP Basic, RFC 6749 §2.3.1, or
// client_secret in the form); a public client names itself with client_id and proves the code is
// its own with PKCE. Answers are OAuth 2.0 style: a token response or {"error":<code>}.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "auth/app_key.hpp"
#include "authcode/service.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "identity/reader.hpp"
#include "oauth/authorize.hpp"
#include "servicekit/server/http.hpp"
#include "servicekit/server/url.hpp"
#include "session/refresh.hpp"
#include "session/session.hpp"
#include "token/key_ring.hpp"
#include "token/signer.hpp"

namespace velmo::oauth {

// The API-key check, shared with the app refresh and the app-mode guards: a key that is not
// valid fails with auth::ErrInvalidAPIKey, anything else is an internal failure.
using AppKeyAuthenticator = auth::AppKeyAuthenticator;

// Redeeming authorization codes (the authcode service).
using Codes = authcode::Codes;

// An access token and the first refresh token of a new app session.
using AppSession = session::AppSessions::AppSession;

// Starts app sessions after a successful code exchange (the session issuer).
using Sessions = session::AppSessions;

// The refresh_token grant: the same rotation as POST /api/v1/refresh for app clients.
using Rotations = session::AppRotations;

// Ending the session a refresh token belongs to.
class Revocations {
 public:
  virtual ~Revocations() = default;
  // Deletes every token of the family of `refresh_token` when that family is bound to `app_id`.
  // A token that is unknown or belongs to another app or to the console changes nothing and is
  // no error. Any error is internal. Safe to call from many threads.
  virtual Status Revoke(const Context& ctx, const std::string& refresh_token,
                        const std::string& app_id) = 0;
};

// Revocations on the refresh-token table, inside its row-locking transaction.
class StoreRevocations final : public Revocations {
 public:
  // `store` must outlive the object.
  explicit StoreRevocations(session::RefreshTokenStore& store) : store_(store) {}
  Status Revoke(const Context& ctx, const std::string& refresh_token,
                const std::string& app_id) override;

 private:
  session::RefreshTokenStore& store_;
};

// OpenID Connect ID tokens for a code exchange.
class IDTokens {
 public:
  virtual ~IDTokens() = default;
  // An RS256 ID token for the grant's identity with "aud" `app_id`, "auth_time" the grant's
  // AuthTime, "nonce" when the grant has one, "at_hash" of `access_token`, and "email" and
  // "email_verified" when the grant's scope holds "email". Fails when the identity cannot be
  // read or signing fails. Safe to call from many threads.
  virtual Result<std::string> Issue(const Context& ctx, const authcode::Grant& grant,
                                    const std::string& app_id, const std::string& access_token) = 0;
};

// ID tokens signed with the access-token ring's current key, living as long as an access token.
class SignerIDTokens final : public IDTokens {
 public:
  // Everything given must outlive the object.
  SignerIDTokens(const token::KeyRing& keys, identity::Reader& identities, std::chrono::seconds ttl,
                 const Clock& clock)
      : keys_(keys), identities_(identities), ttl_(ttl), clock_(clock) {}
  Result<std::string> Issue(const Context& ctx, const authcode::Grant& grant,
                            const std::string& app_id, const std::string& access_token) override;

 private:
  const token::KeyRing& keys_;
  identity::Reader& identities_;
  const std::chrono::seconds ttl_;
  const Clock& clock_;
};

// The request body is read through this limit; a longer one is answered like a form that does
// not parse.
inline constexpr size_t kTokenBodyLimit = 4096;

// What the token and revocation endpoints work with; the handles copy it, and everything it
// refers to must outlive them.
struct TokenEndpoint {
  AppKeyAuthenticator& keys;
  Apps& apps;  // the public clients, by id
  Codes& codes;
  Sessions& sessions;
  Rotations& rotations;
  IDTokens& id_tokens;
  Revocations& revocations;
  std::chrono::seconds access_ttl;  // sent as expires_in
};

// POST /api/v1/token. The handle holds no state of its own.
server::Handle TokenHandler(const TokenEndpoint& endpoint);

// POST /oauth/revoke (RFC 7009): the same client authentication as the token endpoint, then 200
// with an empty body whatever became of `token`.
server::Handle RevokeHandler(const TokenEndpoint& endpoint);

// The client credentials of a token request. HTTP Basic credentials are form-urlencoded before
// base64 (RFC 6749 §2.3.1) and are decoded here; an API key, which has nothing to encode, reads
// the same either way.
struct clientCredentials {
  std::string client_id;  // the form's client_id; may be empty
  std::string secret;     // the Basic password when not empty, else the form's client_secret
};

// The credentials of `r` with its parsed `form`. Basic credentials that are not well formed
// (not base64, no colon, or an escape that does not decode) count as none.
clientCredentials clientCredentialsOf(const server::Request& r, const server::QueryValues& form);

// The API key a token request authenticates with (clientCredentialsOf's secret), or none.
std::optional<std::string> clientSecret(const server::Request& r, const server::QueryValues& form);

// Whether `verifier` is a PKCE code verifier (43 to 128 unreserved characters) whose S256
// transform is `challenge`; the comparison takes the same time wherever they differ.
bool verifierMatches(std::string_view verifier, std::string_view challenge);

}  // namespace velmo::oauth
