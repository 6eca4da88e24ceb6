/*
 * Serves the OAuth authorize and registration endpoints of the browser flow. Every handler first
 * runs acceptRequest, on the query or on a decoded form or JSON body. Until the app and its exact
 * redirect URI are confirmed, failures are answered to the browser with 400; after that, a client
 * parameter the flow does not serve goes back to the app as an OAuth error redirect. GET handlers
 * then answer with JSON context or a page, depending on Accept; POST handlers check credentials
 * and redirect with an issued code, or register an identity. redirectWith builds each redirect by
 * merging its parameters into the registered URI's query.
 */
#include "oauth/authorize.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "identity/errors.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/client_address.hpp"
#include "servicekit/server/media_type.hpp"
#include "servicekit/server/router.hpp"
#include "servicekit/server/url.hpp"
#include "session/session.hpp"

namespace velmo::oauth {
namespace {

// A refused authorize request. It is answered to the browser, never sent to the redirect URI:
// that URI has not been shown to belong to the app.
void writeAuthorizeError(server::ResponseWriter& w, std::string_view state) {
  // Every failed check gives the same error body, and the state is echoed as received, even when
  // empty.
  server::WriteJSON(w, 400,
                    nlohmann::ordered_json{{"error", errInvalidRequest.text}, {"state", state}});
}

// The JSON answer of the GET routes (authorizeContext and registerContext share the shape).
nlohmann::ordered_json flowContext(const registry::App& app, std::string_view redirect_uri,
                                   std::string_view state) {
  // ordered_json keeps the members in the order written here.
  return nlohmann::ordered_json{
      {"app", app.id}, {"app_name", app.name}, {"redirect_uri", redirect_uri}, {"state", state}};
}

bool wantsHTML(const server::Request& r) {
  // This is a substring test: any Accept value mentioning text/html, whatever its quality factor,
  // gets HTML, and anything else gets JSON.
  return r.headers.Get("Accept").find("text/html") != std::string_view::npos;
}

// Exact, byte-for-byte membership: no normalisation, prefix or pattern matching, so a browser
// can only ever be sent back to a URI the app's owner registered.
bool allowsRedirect(const registry::App& app, std::string_view redirect_uri) {
  return std::find(app.redirect_uris.begin(), app.redirect_uris.end(), redirect_uri) !=
         app.redirect_uris.end();
}

Result<registry::App> validateAuthorizeRequest(Apps& apps, const Context& ctx,
                                               std::string_view app_id,
                                               std::string_view redirect_uri,
                                               std::string_view state) {
  // All three values are required, and they are checked before any lookup.
  if (app_id.empty() || redirect_uri.empty() || state.empty()) return errInvalidRequest;
  Result<registry::App> app = apps.LookupApp(ctx, app_id);
  // An unknown app and a failed lookup get the same answer as a redirect URI that is not
  // registered.
  if (!app) return errInvalidRequest;
  if (!allowsRedirect(*app, redirect_uri)) return errInvalidRequest;
  return app;
}

// The toggle as the sign-in page uses it: a failure to read it only hides the registration
// link.
bool registrationEnabled(Apps& apps, const Context& ctx, const std::string& realm_id) {
  Result<bool> enabled = apps.RegistrationEnabled(ctx, realm_id);
  if (!enabled) {
    logs::FromContext(ctx).Warn("Failed to read registration toggle for login card",
                                {logs::Err(enabled.status()), {"realm_id", realm_id}});
    return false;
  }
  return *enabled;
}

// The toggle as the registration routes use it: nullopt after answering 500.
std::optional<bool> registrationToggle(Apps& apps, server::ResponseWriter& w, const Context& ctx,
                                       const std::string& realm_id) {
  Result<bool> enabled = apps.RegistrationEnabled(ctx, realm_id);
  if (!enabled) {
    logs::FromContext(ctx).Error("Failed to read registration toggle",
                                 {logs::Err(enabled.status()), {"realm_id", realm_id}});
    server::WriteJSONError(w, 500, "internal error");
    return std::nullopt;
  }
  return *enabled;
}

// A page goes out whole or not at all. Framing is refused: a sign-in form inside another site's
// frame could be overlaid to capture clicks and keystrokes.
void writePage(server::ResponseWriter& w, int status, const Result<std::string>& html) {
  // A rendering error gives a 500, with neither the page headers nor any part of the page.
  if (!html) return server::HTTPError(w, "internal server error", 500);
  server::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("X-Frame-Options", "DENY");
  // frame-ancestors does for browsers that read CSP what X-Frame-Options does for older ones.
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  w.WriteHeader(status);
  w.Write(*html);
}

void renderLoginPage(server::ResponseWriter& w, const Pages& pages, int status,
                     const loginPageData& data) {
  writePage(w, status, pages.Login(data));
}

void renderRegisterPage(server::ResponseWriter& w, const Pages& pages, int status,
                        const registerPageData& data) {
  writePage(w, status, pages.Register(data));
}

void renderInterstitial(server::ResponseWriter& w, const Pages& pages,
                        const interstitialPageData& data) {
  writePage(w, 200, pages.Interstitial(data));
}

// The members of an authorize request, from a query or a POST body.
struct requestFields {
  // app and client_id name the same app; acceptRequest takes either one.
  std::string_view app, client_id, redirect_uri, state;
  std::string_view response_type, scope, nonce, code_challenge, code_challenge_method, prompt;
};

// A request the flow can serve: its app, where to send the browser back and what a standard
// client asked for (the scope reduced to the recognised ones).
struct acceptedRequest {
  registry::App app;
  std::string redirect_uri;
  std::string state;
  // Its code_challenge_method is either "S256" or empty, because refuseClientRequest lets nothing
  // else through.
  flowParams params;
};

// What a standard client's request asks for that the flow does not serve, as the OAuth error
// the redirect carries.
struct clientRefusal {
  // The OAuth error code and its human-readable text, both pointing at string literals.
  std::string_view error;
  std::string_view description;
};

bool hasWord(std::string_view list, std::string_view word) {
  // Words are split on single spaces only, and an empty list holds no word. For example, "openid
  // email" matches "email" on its second word.
  while (!list.empty()) {
    const size_t space = list.find(' ');
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// Runs only after the app and the redirect URI are confirmed; the first failing check is the one
// reported.
std::optional<clientRefusal> refuseClientRequest(const registry::App& app, const requestFields& f) {
  // A missing response_type is taken as code.
  if (!f.response_type.empty() && f.response_type != "code") {
    return clientRefusal{"unsupported_response_type", "response_type must be code"};
  }
  // A challenge without a method is "plain" by default, which lets whoever sees the request
  // redeem the code: only S256 is taken.
  if (!f.code_challenge.empty() || !f.code_challenge_method.empty()) {
    if (f.code_challenge_method != "S256") {
      return clientRefusal{"invalid_request", "code_challenge_method must be S256"};
    }
    // An S256 method sent with an empty challenge is also refused here.
    if (!validChallenge(f.code_challenge)) {
      return clientRefusal{"invalid_request", "code_challenge must be 43 base64url characters"};
    }
  } else if (app.require_pkce || app.client_type == registry::kPublicClient) {
    return clientRefusal{"invalid_request", "code_challenge required"};
  }
  // Nothing is remembered between visits, so there is never a session to sign in silently.
  if (hasWord(f.prompt, "none")) {
    // Any prompt list with the word none, such as "login none", is refused here.
    return clientRefusal{"login_required", "the user must sign in"};
  }
  return std::nullopt;
}

// The request, or nullopt after answering: 400 while the redirect URI is not known to be the
// app's, a redirect with the OAuth error after that.
std::optional<acceptedRequest> acceptRequest(Apps& apps, server::ResponseWriter& w,
                                             const server::Request& r, const requestFields& f) {
  // Both present but different is refused; either one alone is accepted.
  if (!f.app.empty() && !f.client_id.empty() && f.app != f.client_id) {
    writeAuthorizeError(w, f.state);
    return std::nullopt;
  }
  // When both are present they are equal, so app serves.
  const std::string_view app_id = f.app.empty() ? f.client_id : f.app;
  Result<registry::App> app =
      validateAuthorizeRequest(apps, r.ctx, app_id, f.redirect_uri, f.state);
  if (!app) {
    writeAuthorizeError(w, f.state);
    return std::nullopt;
  }
  if (std::optional<clientRefusal> refusal = refuseClientRequest(*app, f)) {
    // The redirect URI is now known to be registered, so the error goes to the app along with the
    // caller's state.
    server::Redirect(
        w, r, buildErrorRedirect(f.redirect_uri, refusal->error, refusal->description, f.state),
        302);
    return std::nullopt;
  }
  // Unknown scopes are dropped here rather than refused.
  return acceptedRequest{
      std::move(*app), std::string(f.redirect_uri), std::string(f.state),
      flowParams{grantedScope(f.scope), std::string(f.nonce), std::string(f.code_challenge),
                 std::string(f.code_challenge_method)}};
}

// The authorize parameters of a GET (first values of the query; undecodable pairs are skipped).
std::optional<acceptedRequest> acceptQuery(Apps& apps, server::ResponseWriter& w,
                                           const server::Request& r) {
  // Without an error pointer, ParseQuery is lenient, unlike in decodeForm.
  const server::QueryValues q = server::ParseQuery(r.raw_query);
  return acceptRequest(
      apps, w, r,
      requestFields{q.Get("app"), q.Get("client_id"), q.Get("redirect_uri"), q.Get("state"),
                    q.Get("response_type"), q.Get("scope"), q.Get("nonce"), q.Get("code_challenge"),
                    q.Get("code_challenge_method"), q.Get("prompt")});
}

// A POST body and the request it makes.
struct postedRequest {
  authorizePayload payload;
  bool form = false;
  acceptedRequest request;
};

// The request, or nullopt after answering.
std::optional<postedRequest> acceptPost(Apps& apps, server::ResponseWriter& w,
                                        const server::Request& r) {
  std::optional<decodedPayload> decoded = decodeAuthorizePayload(r);
  if (!decoded) {
    // A body over the limit and one that does not decode both get this JSON 400, whether or not it
    // was a form post.
    server::WriteJSONError(w, 400, "invalid request body");
    return std::nullopt;
  }
  authorizePayload& p = decoded->payload;
  std::optional<acceptedRequest> accepted = acceptRequest(
      apps, w, r,
      requestFields{p.app, p.client_id, p.redirect_uri, p.state, p.response_type, p.scope, p.nonce,
                    p.code_challenge, p.code_challenge_method, p.prompt});
  if (!accepted) return std::nullopt;
  // form is kept so that later failures answer a form post with a page and a JSON post with JSON.
  return postedRequest{std::move(p), decoded->form, std::move(*accepted)};
}

// Tests single bytes: C0 controls and DEL. Bytes of multi-byte UTF-8 sequences do not count as
// controls.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether every "%" of `s` starts a two-digit escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two hex digits after it. "a%2" fails because i + 2 reaches the size, and "%zz"
    // fails on the digits.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<authorizePayload> decodeForm(std::string_view body) {
  // ParseQuery reports malformed pairs through err, and a form with any malformed pair is refused
  // whole.
  Status err;
  const server::QueryValues form = server::ParseQuery(body, &err);
  if (!err.ok()) return std::nullopt;
  // Positional aggregate initialisation: these values follow the declaration order of
  // authorizePayload's members, so the two orders must agree.
  return authorizePayload{std::string(form.Get("app")),
                          std::string(form.Get("redirect_uri")),
                          std::string(form.Get("state")),
                          std::string(form.Get("email")),
                          std::string(form.Get("password")),
                          std::string(form.Get("client_id")),
                          std::string(form.Get("response_type")),
                          std::string(form.Get("scope")),
                          std::string(form.Get("nonce")),
                          std::string(form.Get("code_challenge")),
                          std::string(form.Get("code_challenge_method")),
                          std::string(form.Get("prompt"))};
}

std::optional<authorizePayload> decodeJSON(std::string_view body) {
  authorizePayload p;
  // Reads the same twelve members as decodeForm, by JSON name; on a decoding failure it returns
  // nullopt.
  if (!server::DecodeTextMembers(body, kAuthorizeBodyLimit,
                                 {{"app", &p.app},
                                  {"redirect_uri", &p.redirect_uri},
                                  {"state", &p.state},
                                  {"email", &p.email},
                                  {"password", &p.password},
                                  {"client_id", &p.client_id},
                                  {"response_type", &p.response_type},
                                  {"scope", &p.scope},
                                  {"nonce", &p.nonce},
                                  {"code_challenge", &p.code_challenge},
                                  {"code_challenge_method", &p.code_challenge_method},
                                  {"prompt", &p.prompt}})) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

// Returns nullopt for a body that is over the limit or does not decode.
std::optional<decodedPayload> decodeAuthorizePayload(const server::Request& r) {
  // Checked before either parser sees the body.
  if (r.body.size() > kAuthorizeBodyLimit) return std::nullopt;
  const bool form = server::IsFormBody(r);
  // Any body that IsFormBody does not recognise as a form is parsed as JSON.
  std::optional<authorizePayload> p = form ? decodeForm(r.body) : decodeJSON(r.body);
  if (!p) return std::nullopt;
  return decodedPayload{std::move(*p), form};
}

namespace {

// `redirect_uri` with `set` in its query, replacing those names; see buildRedirect.
std::string redirectWith(std::string_view redirect_uri,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> set) {
  // Such a URI is returned as given, with no parameters added.
  if (redirect_uri.empty() || redirect_uri.front() == ':' ||
      std::any_of(redirect_uri.begin(), redirect_uri.end(), isControl)) {
    return std::string(redirect_uri);
  }
  const size_t hash = redirect_uri.find('#');
  const std::string_view before = redirect_uri.substr(0, hash);
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : redirect_uri.substr(hash);
  // A lone "#" is dropped; any other fragment is kept and put back at the end.
  if (fragment == "#") fragment = {};
  const size_t question = before.find('?');
  const std::string_view base = before.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : before.substr(question + 1);
  // A "%" without two hex digits in the path or fragment also leaves the URI as given.
  if (!validEscapes(base) || !validEscapes(fragment)) return std::string(redirect_uri);

  // Parameters that do not decode are dropped, like any lenient reader of the query would.
  const server::QueryValues existing = server::ParseQuery(query);
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, values] : existing.All()) params[name] = values;
  // A name being set replaces all its existing values, so a registered URI that carries its own
  // state or code ends up with exactly one of each.
  for (const auto& [name, value] : set) params[std::string(name)] = {std::string(value)};

  std::string out(base);
  // '?' goes before the first pair and '&' between the others.
  char sep = '?';
  for (const auto& [name, values] : params) {
    for (const std::string& value : values) {
      out += sep;
      out += server::QueryEscape(name);
      out += '=';
      out += server::QueryEscape(value);
      sep = '&';
    }
  }
  out += fragment;
  return out;
}

}  // namespace

std::string buildRedirect(std::string_view redirect_uri, std::string_view code,
                          std::string_view state) {
  return redirectWith(redirect_uri, {{"code", code}, {"state", state}});
}

std::string buildErrorRedirect(std::string_view redirect_uri, std::string_view error,
                               std::string_view description, std::string_view state) {
  return redirectWith(redirect_uri,
                      {{"error", error}, {"error_description", description}, {"state", state}});
}

// Keeps only openid, email and profile, in first-seen order and without repeats. For example,
// "email foo openid email" gives "email openid", and a request that is empty or all unknown gives
// an empty string.
std::string grantedScope(std::string_view requested) {
  std::string out;
  while (!requested.empty()) {
    const size_t space = requested.find(' ');
    const std::string_view word = requested.substr(0, space);
    const bool known = word == "openid" || word == "email" || word == "profile";
    if (known && !hasWord(out, word)) {
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (space == std::string_view::npos) break;
    requested.remove_prefix(space + 1);
  }
  return out;
}

bool hasScope(std::string_view scope, std::string_view name) { return hasWord(scope, name); }

bool validChallenge(std::string_view challenge) {
  // 43 characters is the unpadded base64url length of a 32-byte SHA-256 digest, which is what S256
  // produces.
  return challenge.size() == 43 && std::all_of(challenge.begin(), challenge.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// GET authorize answers API callers with JSON context and browsers with the sign-in page.
server::Handle AuthorizeHandler(Apps& apps, const Pages& pages) {
  return [&apps, &pages](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::optional<acceptedRequest> q = acceptQuery(apps, w, r);
    // acceptQuery has already answered a refused request.
    if (!q) return;
    if (!wantsHTML(r))
      return server::WriteJSON(w, 200, flowContext(q->app, q->redirect_uri, q->state));
    renderLoginPage(
        w, pages, 200,
        loginPageData{.app_name = q->app.name,
                      .app = q->app.id,
                      .redirect_uri = q->redirect_uri,
                      .state = q->state,
                      .email = {},
                      .error = {},
                      .register_enabled = registrationEnabled(apps, r.ctx, q->app.realm_id),
                      .params = q->params});
  };
}

// POST authorize checks the posted credentials in the app's realm and, on success, redirects with
// a new code.
server::Handle SubmitAuthorizeHandler(Apps& apps, Authenticator& authenticator, Codes& codes,
                                      const Pages& pages, int trusted_proxy_hops) {
  return [&apps, &authenticator, &codes, &pages, trusted_proxy_hops](
             server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::optional<postedRequest> req = acceptPost(apps, w, r);
    if (!req) return;
    const authorizePayload& p = req->payload;
    const acceptedRequest& q = req->request;
    const registry::App& app = q.app;

    // Wrong password, unknown address, disabled identity and lockout all look alike here.
    Result<std::string> identity_id = authenticator.AuthorizeCredentials(
        r.ctx, app.realm_id, p.email, p.password, server::ClientAddress(r, trusted_proxy_hops));
    // Overload is tested before the general failure, which would otherwise catch it, and gets its
    // own answer.
    if (Is(identity_id, credentials::ErrOverloaded)) return server::WriteOverloaded(w);
    if (!identity_id) {
      // JSON callers get a bare 401. A form post gets the sign-in page again, with the email kept
      // and the password not.
      if (!req->form) return server::WriteJSONError(w, 401, "invalid credentials");
      return renderLoginPage(
          w, pages, 401,
          loginPageData{.app_name = app.name,
                        .app = app.id,
                        .redirect_uri = q.redirect_uri,
                        .state = q.state,
                        .email = p.email,
                        .error = "Invalid email or password.",
                        .register_enabled = registrationEnabled(apps, r.ctx, app.realm_id),
                        .params = q.params});
    }

    // The grant carries the verified redirect URI and the reduced scope; auth_time is left
    // default-constructed.
    Result<std::string> code =
        codes.Issue(r.ctx, authcode::Grant{.app_id = app.id,
                                           .realm_id = app.realm_id,
                                           .identity_id = *identity_id,
                                           .redirect_uri = q.redirect_uri,
                                           .scope = q.params.scope,
                                           .nonce = q.params.nonce,
                                           .code_challenge = q.params.code_challenge,
                                           .auth_time = {}});
    if (!code) {
      logs::FromContext(r.ctx).Error("Failed to issue authorization code",
                                     {logs::Err(code.status())});
      // This failure is answered with JSON even for a form post.
      return server::WriteJSONError(w, 500, "failed to issue code");
    }
    // The code and the state are merged into the verified redirect URI.
    server::Redirect(w, r, buildRedirect(q.redirect_uri, *code, q.state), 302);
  };
}

// GET register is like GET authorize but gated by the realm's registration toggle; a failure to
// read the toggle answers 500.
server::Handle RegisterHandler(Apps& apps, const Pages& pages) {
  return [&apps, &pages](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::optional<acceptedRequest> q = acceptQuery(apps, w, r);
    if (!q) return;
    const std::optional<bool> enabled = registrationToggle(apps, w, r.ctx, q->app.realm_id);
    if (!enabled) return;
    if (!*enabled) {
      // With registration off, the browser goes to the URL that authorizeURL builds from the same
      // app, redirect URI, state and parameters.
      return server::Redirect(w, r, authorizeURL(q->app.id, q->redirect_uri, q->state, q->params),
                              302);
    }
    if (!wantsHTML(r))
      return server::WriteJSON(w, 200, flowContext(q->app, q->redirect_uri, q->state));
    renderRegisterPage(w, pages, 200,
                       registerPageData{.app_name = q->app.name,
                                        .app = q->app.id,
                                        .redirect_uri = q->redirect_uri,
                                        .state = q->state,
                                        .email = {},
                                        .error = {},
                                        .params = q->params});
  };
}

server::Handle SubmitRegisterHandler(Apps& apps, Registrar& registrar, const Pages& pages) {
  return [&apps, &registrar, &pages](server::ResponseWriter& w, server::Request& r,
                                     const server::Params&) {
    const std::optional<postedRequest> req = acceptPost(apps, w, r);
    if (!req) return;
    const authorizePayload& p = req->payload;
    const acceptedRequest& q = req->request;
    const registry::App& app = q.app;
    // Built once for the three exits that send the browser back to sign-in.
    const std::string sign_in = authorizeURL(app.id, q.redirect_uri, q.state, q.params);
    // The toggle is read again on the POST rather than taken from the GET page.
    const std::optional<bool> enabled = registrationToggle(apps, w, r.ctx, app.realm_id);
    if (!enabled) return;
    if (!*enabled) return server::Redirect(w, r, sign_in, 302);

    // The email and password go on exactly as posted; the identity service owns their rules.
    if (Status s = registrar.Register(r.ctx, app.realm_id, p.email, p.password); !s.ok()) {
      // The toggle went off since it was read above.
      if (Is(s, identity::ErrRegistrationDisabled)) return server::Redirect(w, r, sign_in, 302);
      if (Is(s, identity::ErrHashOverloaded)) return server::WriteOverloaded(w);
      // For an invalid email or a password outside the policy, JSON callers get 400. Form posts
      // get the page again, with the email kept and a message naming the rule.
      if (Is(s, identity::ErrInvalidEmail) || Is(s, identity::ErrPasswordPolicy)) {
        if (!req->form) return server::WriteJSONError(w, 400, "invalid request body");
        return renderRegisterPage(
            w, pages, 400,
            registerPageData{.app_name = app.name,
                             .app = app.id,
                             .redirect_uri = p.redirect_uri,
                             .state = p.state,
                             .email = p.email,
                             .error = Is(s, identity::ErrInvalidEmail)
                                          ? "Enter a valid email address."
                                          : "Choose a password of at least 8 characters (at "
                                            "most 72 bytes).",
                             .params = q.params});
      }
      logs::FromContext(r.ctx).Error("Failed to register identity", {logs::Err(s)});
      // Any other registrar error is logged and answered with a JSON 500.
      return server::WriteJSONError(w, 500, "failed to register");
    }
    // A new address and one already registered get the same answer.
    if (!req->form) return w.WriteHeader(202);
    // The page links back to sign-in for the same request.
    renderInterstitial(w, pages,
                       interstitialPageData{.app_name = app.name, .authorize_url = sign_in});
  };
}

}  // namespace velmo::oauth
