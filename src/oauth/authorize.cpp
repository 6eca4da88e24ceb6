#include "oauth/authorize.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "identity/errors.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/client_address.hpp"
#include "servicekit/server/router.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::oauth {
namespace {

// The answers of these routes that are not pages or redirects.
void writeJSON(server::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  server::WriteJSON(w, status, value);
}

void writeError(server::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", message}});
}

// A refused authorize request. It is answered to the browser, never sent to the redirect URI:
// that URI has not been shown to belong to the app.
void writeAuthorizeError(server::ResponseWriter& w, std::string_view state) {
  writeJSON(w, 400, nlohmann::ordered_json{{"error", errInvalidRequest.text}, {"state", state}});
}

// The JSON answer of the GET routes (authorizeContext and registerContext share the shape).
nlohmann::ordered_json flowContext(const registry::App& app, std::string_view redirect_uri,
                                   std::string_view state) {
  return nlohmann::ordered_json{
      {"app", app.ID}, {"app_name", app.Name}, {"redirect_uri", redirect_uri}, {"state", state}};
}

bool wantsHTML(const server::Request& r) {
  return r.headers.Get("Accept").find("text/html") != std::string_view::npos;
}

// Exact, byte-for-byte membership: no normalisation, prefix or pattern matching, so a browser
// can only ever be sent back to a URI the app's owner registered.
bool allowsRedirect(const registry::App& app, std::string_view redirect_uri) {
  return std::find(app.RedirectURIs.begin(), app.RedirectURIs.end(), redirect_uri) !=
         app.RedirectURIs.end();
}

Result<registry::App> validateAuthorizeRequest(Apps& apps, const Context& ctx,
                                               std::string_view app_id,
                                               std::string_view redirect_uri,
                                               std::string_view state) {
  if (app_id.empty() || redirect_uri.empty() || state.empty()) return errInvalidRequest;
  Result<registry::App> app = apps.LookupApp(ctx, app_id);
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
    writeError(w, 500, "internal error");
    return std::nullopt;
  }
  return *enabled;
}

// A page goes out whole or not at all. Framing is refused: a sign-in form inside another site's
// frame could be overlaid to capture clicks and keystrokes.
void writePage(server::ResponseWriter& w, int status, const Result<std::string>& html) {
  if (!html) return server::HTTPError(w, "internal server error", 500);
  server::Headers& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  w.WriteHeader(status);
  w.Write(*html);
}

void renderLoginPage(server::ResponseWriter& w, const Pages& pages, int status,
                     const loginPageData& data) {
  writePage(w, status, pages.Login(data));
}

void renderRegisterPage(server::ResponseWriter& w, const Pages& pages,
                        const registerPageData& data) {
  writePage(w, 200, pages.Register(data));
}

void renderInterstitial(server::ResponseWriter& w, const Pages& pages,
                        const interstitialPageData& data) {
  writePage(w, 200, pages.Interstitial(data));
}

// The authorize parameters of a GET (first values of the query; undecodable pairs are skipped)
// and the app they name.
struct queriedRequest {
  std::string redirect_uri;
  std::string state;
  registry::App app;
};

// The request, or nullopt after answering 400.
std::optional<queriedRequest> acceptQuery(Apps& apps, server::ResponseWriter& w,
                                          const server::Request& r) {
  const server::QueryValues q = server::ParseQuery(r.raw_query);
  Result<registry::App> app =
      validateAuthorizeRequest(apps, r.ctx, q.Get("app"), q.Get("redirect_uri"), q.Get("state"));
  if (!app) {
    writeAuthorizeError(w, q.Get("state"));
    return std::nullopt;
  }
  return queriedRequest{std::string(q.Get("redirect_uri")), std::string(q.Get("state")),
                        std::move(*app)};
}

// A POST body and the app it names.
struct postedRequest {
  authorizePayload payload;
  bool form = false;
  registry::App app;
};

// The request, or nullopt after answering 400.
std::optional<postedRequest> acceptPost(Apps& apps, server::ResponseWriter& w,
                                        const server::Request& r) {
  std::optional<decodedPayload> decoded = decodeAuthorizePayload(r);
  if (!decoded) {
    writeError(w, 400, "invalid request body");
    return std::nullopt;
  }
  authorizePayload& p = decoded->payload;
  Result<registry::App> app = validateAuthorizeRequest(apps, r.ctx, p.App, p.RedirectURI, p.State);
  if (!app) {
    writeAuthorizeError(w, p.State);
    return std::nullopt;
  }
  return postedRequest{std::move(p), decoded->form, std::move(*app)};
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether every "%" of `s` starts a two-digit escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<authorizePayload> decodeForm(std::string_view body) {
  Status err;
  const server::QueryValues form = server::ParseQuery(body, &err);
  if (!err.ok()) return std::nullopt;
  return authorizePayload{std::string(form.Get("app")), std::string(form.Get("redirect_uri")),
                          std::string(form.Get("state")), std::string(form.Get("email")),
                          std::string(form.Get("password"))};
}

std::optional<authorizePayload> decodeJSON(std::string_view body) {
  authorizePayload p;
  if (!server::DecodeTextMembers(body, kAuthorizeBodyLimit,
                                 {{"app", &p.App},
                                  {"redirect_uri", &p.RedirectURI},
                                  {"state", &p.State},
                                  {"email", &p.Email},
                                  {"password", &p.Password}})) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

std::optional<decodedPayload> decodeAuthorizePayload(const server::Request& r) {
  if (r.body.size() > kAuthorizeBodyLimit) return std::nullopt;
  const bool form = r.headers.Get("Content-Type").starts_with("application/x-www-form-urlencoded");
  std::optional<authorizePayload> p = form ? decodeForm(r.body) : decodeJSON(r.body);
  if (!p) return std::nullopt;
  return decodedPayload{std::move(*p), form};
}

std::string buildRedirect(std::string_view redirect_uri, std::string_view code,
                          std::string_view state) {
  if (redirect_uri.empty() || redirect_uri.front() == ':' ||
      std::any_of(redirect_uri.begin(), redirect_uri.end(), isControl)) {
    return std::string(redirect_uri);
  }
  const size_t hash = redirect_uri.find('#');
  const std::string_view before = redirect_uri.substr(0, hash);
  std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : redirect_uri.substr(hash);
  if (fragment == "#") fragment = {};
  const size_t question = before.find('?');
  const std::string_view base = before.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : before.substr(question + 1);
  if (!validEscapes(base) || !validEscapes(fragment)) return std::string(redirect_uri);

  // Parameters that do not decode are dropped, like any lenient reader of the query would.
  const server::QueryValues existing = server::ParseQuery(query);
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, values] : existing.All()) params[name] = values;
  params["code"] = {std::string(code)};
  params["state"] = {std::string(state)};

  std::string out(base);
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

server::Handle Authorize(Apps& apps, const Pages& pages) {
  return [&apps, &pages](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::optional<queriedRequest> q = acceptQuery(apps, w, r);
    if (!q) return;
    if (!wantsHTML(r)) return writeJSON(w, 200, flowContext(q->app, q->redirect_uri, q->state));
    renderLoginPage(
        w, pages, 200,
        loginPageData{.AppName = q->app.Name,
                      .App = q->app.ID,
                      .RedirectURI = q->redirect_uri,
                      .State = q->state,
                      .Email = {},
                      .Error = {},
                      .RegisterEnabled = registrationEnabled(apps, r.ctx, q->app.RealmID)});
  };
}

server::Handle SubmitAuthorize(Apps& apps, Authenticator& authenticator, Codes& codes,
                               const Pages& pages, int trusted_proxy_hops) {
  return [&apps, &authenticator, &codes, &pages, trusted_proxy_hops](
             server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::optional<postedRequest> req = acceptPost(apps, w, r);
    if (!req) return;
    const authorizePayload& p = req->payload;
    const registry::App& app = req->app;

    // Wrong password, unknown address, disabled identity and lockout all look alike here.
    Result<std::string> identity_id = authenticator.AuthorizeCredentials(
        r.ctx, app.RealmID, p.Email, p.Password, server::ClientAddress(r, trusted_proxy_hops));
    if (Is(identity_id, auth::ErrOverloaded)) {
      w.Header().Set("Retry-After", "1");
      return writeError(w, 503, "service overloaded");
    }
    if (!identity_id) {
      if (!req->form) return writeError(w, 401, "invalid credentials");
      return renderLoginPage(
          w, pages, 401,
          loginPageData{.AppName = app.Name,
                        .App = app.ID,
                        .RedirectURI = p.RedirectURI,
                        .State = p.State,
                        .Email = p.Email,
                        .Error = "Invalid email or password.",
                        .RegisterEnabled = registrationEnabled(apps, r.ctx, app.RealmID)});
    }

    Result<std::string> code =
        codes.Issue(r.ctx, authcode::Grant{app.ID, app.RealmID, *identity_id, p.RedirectURI});
    if (!code) {
      logs::FromContext(r.ctx).Error("Failed to issue authorization code",
                                     {logs::Err(code.status())});
      return writeError(w, 500, "failed to issue code");
    }
    server::Redirect(w, r, buildRedirect(p.RedirectURI, *code, p.State), 302);
  };
}

server::Handle Register(Apps& apps, const Pages& pages) {
  return [&apps, &pages](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::optional<queriedRequest> q = acceptQuery(apps, w, r);
    if (!q) return;
    const std::optional<bool> enabled = registrationToggle(apps, w, r.ctx, q->app.RealmID);
    if (!enabled) return;
    if (!*enabled) {
      return server::Redirect(w, r, authorizeURL(q->app.ID, q->redirect_uri, q->state), 302);
    }
    if (!wantsHTML(r)) return writeJSON(w, 200, flowContext(q->app, q->redirect_uri, q->state));
    renderRegisterPage(w, pages,
                       registerPageData{.AppName = q->app.Name,
                                        .App = q->app.ID,
                                        .RedirectURI = q->redirect_uri,
                                        .State = q->state,
                                        .Email = {},
                                        .Error = {}});
  };
}

server::Handle SubmitRegister(Apps& apps, Registrar& registrar, const Pages& pages) {
  return [&apps, &registrar, &pages](server::ResponseWriter& w, server::Request& r,
                                     const server::Params&) {
    const std::optional<postedRequest> req = acceptPost(apps, w, r);
    if (!req) return;
    const authorizePayload& p = req->payload;
    const registry::App& app = req->app;
    const std::string sign_in = authorizeURL(app.ID, p.RedirectURI, p.State);
    const std::optional<bool> enabled = registrationToggle(apps, w, r.ctx, app.RealmID);
    if (!enabled) return;
    if (!*enabled) return server::Redirect(w, r, sign_in, 302);

    // The email and password go on exactly as posted; the identity service owns their rules.
    if (Status s = registrar.Register(r.ctx, app.RealmID, p.Email, p.Password); !s.ok()) {
      // The toggle went off since it was read above.
      if (Is(s, identity::ErrRegistrationDisabled)) return server::Redirect(w, r, sign_in, 302);
      if (Is(s, identity::ErrHashOverloaded)) {
        w.Header().Set("Retry-After", "1");
        return writeError(w, 503, "service overloaded");
      }
      logs::FromContext(r.ctx).Error("Failed to register identity", {logs::Err(s)});
      return writeError(w, 500, "failed to register");
    }
    // A new address and one already registered get the same answer.
    if (!req->form) return w.WriteHeader(202);
    renderInterstitial(w, pages,
                       interstitialPageData{.AppName = app.Name, .AuthorizeURL = sign_in});
  };
}

}  // namespace velmo::oauth
