// The browser side of an app's sign-in: GET/POST /authorize (the hosted sign-in page and its
// form) and GET/POST /register (the hosted registration page and its form). An app sends the
// browser here with its app id, one of its registered redirect URIs and a state; after a
// successful sign-in the browser goes back to that redirect URI with an authorization code and
// the state. Every route also answers JSON to callers that do not ask for HTML or that post JSON.
// Standard OAuth 2.0 and OpenID Connect clients send `client_id` for the app, and may add
// `response_type=code`, `scope`, `nonce`, a PKCE challenge (S256) and `prompt`; once the redirect
// URI is known to be the app's, a request the flow cannot serve goes back to it with `error`,
// `error_description` and `state`.
// The pages keep no sign-in state: no cookie is set, and every visit asks for the password.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "authcode/service.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "credentials/service.hpp"
#include "identity/service.hpp"
#include "oauth/pages.hpp"
#include "registry/registry.hpp"
#include "registry/service.hpp"
#include "servicekit/server/http.hpp"

namespace velmo::oauth {

// An authorize request that names no app, no redirect URI or no state, an app that cannot be
// found, or a redirect URI the app has not registered.
inline constexpr Error errInvalidRequest{"invalid authorize request"};

// POST bodies, form or JSON, are read through this limit.
inline constexpr size_t kAuthorizeBodyLimit = 4096;

// The apps the flow signs in to, and their realms' registration toggle (the registry's app
// service): any error means the app cannot be used, or the realm is unknown.
using Apps = registry::AppLookup;

// The password check with lockout (auth's credential service): the identity id, or
// credentials::ErrUnauthorized for every kind of refusal, lockout included.
using Authenticator = credentials::Service;

// Issuing authorization codes (the authcode service).
using Codes = authcode::Codes;

// Self-registration of end users (the identity service).
using Registrar = identity::Registrar;

// The handles hold no state of their own; everything given must outlive them.
// GET /authorize: the sign-in page, or {"app","app_name","redirect_uri","state"}.
server::Handle AuthorizeHandler(Apps& apps, const Pages& pages);
// POST /authorize: the credential check, then a 302 to the app with `code` and `state`. The
// lockout counts attempts under server::ClientAddress with `trusted_proxy_hops`.
server::Handle SubmitAuthorizeHandler(Apps& apps, Authenticator& authenticator, Codes& codes,
                                      const Pages& pages, int trusted_proxy_hops);
// GET /register: the registration page, or the same four keys as GET /authorize.
server::Handle RegisterHandler(Apps& apps, const Pages& pages);
// POST /register: registers the identity, then the interstitial page (form) or 202 (JSON).
server::Handle SubmitRegisterHandler(Apps& apps, Registrar& registrar, const Pages& pages);

// The body of both POST routes.
struct authorizePayload {
  std::string app;                    // "app"
  std::string redirect_uri;           // "redirect_uri"
  std::string state;                  // "state"
  std::string email;                  // "email"
  std::string password;               // "password"
  std::string client_id;              // "client_id": the app, as standard clients name it
  std::string response_type;          // "response_type"
  std::string scope;                  // "scope"
  std::string nonce;                  // "nonce"
  std::string code_challenge;         // "code_challenge"
  std::string code_challenge_method;  // "code_challenge_method"
  std::string prompt;                 // "prompt"
};

// A decoded POST body and how it came.
struct decodedPayload {
  authorizePayload payload;
  bool form = false;  // a URL-encoded form post (else JSON)
};

// A body whose Content-Type is a form (server::IsFormBody) is read as a form
// (the body's values only, the query string is ignored); any other as one JSON object, keys
// beyond the twelve ignored. nullopt when the body is longer than kAuthorizeBodyLimit or does not
// decode.
std::optional<decodedPayload> decodeAuthorizePayload(const server::Request& r);

// `redirect_uri` with `code` and `state` set in its query (replacing any of those names, other
// parameters kept, keys in sorted order); scheme, host, path and fragment as they were. A URI
// that does not parse comes back unchanged.
std::string buildRedirect(std::string_view redirect_uri, std::string_view code,
                          std::string_view state);

// The same with `error`, `error_description` and `state` in place of `code` and `state`.
std::string buildErrorRedirect(std::string_view redirect_uri, std::string_view error,
                               std::string_view description, std::string_view state);

// The scopes of `requested` (space-separated) that the flow recognises ("openid", "email",
// "profile"), each once, in the order first asked for, joined by single spaces.
std::string grantedScope(std::string_view requested);

// Whether `scope` (space-separated) holds `name`.
bool hasScope(std::string_view scope, std::string_view name);

// Whether `challenge` can be an S256 PKCE challenge: 43 characters of unpadded base64url.
bool validChallenge(std::string_view challenge);

}  // namespace velmo::oauth
