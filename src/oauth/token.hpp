// Package oauth: the OAuth side of an app's sign-in. This header holds the token endpoint,
// POST /api/v1/token, where an app's server, authenticated with one of its API keys, exchanges
// an authorization code from the hosted sign-in for an access token and the first refresh token
// of a new session. Only the authorization_code grant is served here; apps refresh at
// /api/v1/refresh. Answers are OAuth 2.0 style: a token response or {"error":<code>}.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "auth/app_key.hpp"
#include "auth/session.hpp"
#include "authcode/service.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "servicekit/server/http.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::oauth {

// The API-key check, shared with the app refresh and the app-mode guards: a key that is not
// valid fails with auth::ErrInvalidAPIKey, anything else is an internal failure.
using AppKeyAuthenticator = auth::AppKeyAuthenticator;

// Redeeming authorization codes (the authcode service).
using Codes = authcode::Codes;

// An access token and the first refresh token of a new app session.
using AppSession = auth::AppSessionIssuer::AppSession;

// Starts app sessions after a successful code exchange.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // Starts a new refresh-token family for `identity_id` bound to `app_id`, recording the
  // request's user agent and client address, and returns an access token whose audience is the
  // app together with the family's first refresh token. Any failure is internal. Safe to call
  // from many threads.
  virtual Result<AppSession> IssueAppSession(const Context& ctx, const std::string& identity_id,
                                             const std::string& app_id,
                                             const server::Request& r) = 0;
};

// Sessions through auth's AppSessionIssuer; adds nothing of its own.
class IssuerSessions final : public Sessions {
 public:
  // `issuer` must outlive the bridge.
  explicit IssuerSessions(const auth::AppSessionIssuer& issuer) : issuer_(issuer) {}
  Result<AppSession> IssueAppSession(const Context& ctx, const std::string& identity_id,
                                     const std::string& app_id, const server::Request& r) override {
    return issuer_.IssueAppSession(ctx, identity_id, app_id, r);
  }

 private:
  const auth::AppSessionIssuer& issuer_;
};

// The request body is read through this limit; a longer one is answered like a form that does
// not parse.
inline constexpr size_t kTokenBodyLimit = 4096;

// POST /api/v1/token. The handle holds no state of its own; the three collaborators must
// outlive it.
server::Handle Token(AppKeyAuthenticator& keys, Codes& codes, Sessions& sessions);

// The API key a token request authenticates with: the password of HTTP Basic credentials when
// they are well formed and the password is not empty (the user name is ignored), otherwise the
// first `client_secret` value of the form when not empty, otherwise none.
std::optional<std::string> clientSecret(const server::Request& r, const server::QueryValues& form);

}  // namespace velmo::oauth
