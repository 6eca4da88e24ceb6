/*
 * Builds the HTML for the OAuth sign-in, registration and "check your email" pages, plus the query
 * URLs that link one page to another. Each page template is put together from shared fragments,
 * parsed by ParsePages into PageTemplate objects and kept in mustachePages; NewPages does this
 * with the built-in templates. Each render call fills a mustache data object from the page's data
 * struct, with formData supplying the fields both forms share and the Has* flags switching
 * optional sections on. flowURL writes the authorize request as a query string, so a link from one
 * form to the other carries the same app, redirect URI, state and optional parameters.
 */
#include "oauth/pages.hpp"

#include <utility>

#include "servicekit/server/url.hpp"

namespace velmo::oauth {
namespace {

namespace mustache = kainjow::mustache;  // the engine behind server::PageTemplate

// The pieces every page shares: the document head up to the title, then the style sheet and the
// card, and the footer. One centred card on a plain background, light and dark schemes, the
// system font, a blue full-width primary button and a red alert box.
constexpr std::string_view kDocumentStart =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

// The title goes between kDocumentStart and this fragment, which is why the head is split in two;
// colours are CSS variables whose values the dark-scheme media query replaces, so the rules below
// work in both schemes unchanged.
constexpr std::string_view kStyleAndCardStart =
    "<style>\n"
    ":root { color-scheme: light dark; --bg: #f3f4f6; --card: #ffffff; --text: #111827;"
    " --muted: #6b7280; --border: #d1d5db; --field: #ffffff; }\n"
    "@media (prefers-color-scheme: dark) { :root { --bg: #0f172a; --card: #1e293b;"
    " --text: #f1f5f9; --muted: #94a3b8; --border: #334155; --field: #0f172a; } }\n"
    "* { box-sizing: border-box; }\n"
    "body { margin: 0; min-height: 100vh; display: flex; align-items: center;"
    " justify-content: center; padding: 1rem; background: var(--bg); color: var(--text);"
    " font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; }\n"
    ".card { width: 100%; max-width: 24rem; padding: 2rem; background: var(--card);"
    " border: 1px solid var(--border); border-radius: 0.75rem;"
    " box-shadow: 0 1px 3px rgba(0, 0, 0, 0.1); }\n"
    "h1 { margin: 0 0 1.5rem; font-size: 1.25rem; text-align: center; }\n"
    "label { display: block; margin: 1rem 0 0.25rem; font-size: 0.875rem; }\n"
    "input { width: 100%; padding: 0.6rem 0.75rem; font: inherit; color: var(--text);"
    " background: var(--field); border: 1px solid var(--border); border-radius: 0.5rem; }\n"
    ".button { display: block; width: 100%; margin-top: 1.5rem; padding: 0.7rem; border: 0;"
    " border-radius: 0.5rem; background: #2563eb; color: #ffffff; font: inherit;"
    " font-weight: 600; text-align: center; text-decoration: none; cursor: pointer; }\n"
    ".button:hover { background: #1d4ed8; }\n"
    ".alert { margin: 0 0 1rem; padding: 0.75rem; border: 1px solid #f87171;"
    " border-radius: 0.5rem; background: #fef2f2; color: #b91c1c; font-size: 0.875rem; }\n"
    ".alt { margin: 1.25rem 0 0; text-align: center; font-size: 0.875rem; }\n"
    ".alt a { color: #2563eb; }\n"
    ".footer { margin: 1.5rem 0 0; text-align: center; font-size: 0.75rem;"
    " color: var(--muted); }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main class=\"card\">\n";

// Closes the card that kStyleAndCardStart opens, so every page body is rendered inside it.
constexpr std::string_view kDocumentEnd =
    "<p class=\"footer\">Secured by Velmo</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

// The hidden fields that carry the authorize request through a form post.
constexpr std::string_view kHiddenFields =
    "<input type=\"hidden\" name=\"app\" value=\"{{App}}\">\n"
    "<input type=\"hidden\" name=\"redirect_uri\" value=\"{{RedirectURI}}\">\n"
    "<input type=\"hidden\" name=\"state\" value=\"{{State}}\">\n"
    "{{#HasScope}}<input type=\"hidden\" name=\"scope\" value=\"{{Scope}}\">\n{{/HasScope}}"
    "{{#HasNonce}}<input type=\"hidden\" name=\"nonce\" value=\"{{Nonce}}\">\n{{/HasNonce}}"
    "{{#HasCodeChallenge}}"
    "<input type=\"hidden\" name=\"code_challenge\" value=\"{{CodeChallenge}}\">\n"
    "<input type=\"hidden\" name=\"code_challenge_method\" value=\"{{CodeChallengeMethod}}\">\n"
    "{{/HasCodeChallenge}}";

// The alert is only emitted when HasError is true, which formData derives from a non-empty error,
// so an empty error leaves no empty red box.
constexpr std::string_view kAlert =
    "{{#HasError}}\n"
    "<p class=\"alert\" role=\"alert\">{{Error}}</p>\n"
    "{{/HasError}}\n";

// The value is refilled from the page data, so after a failed submission the form shows the email
// the user typed.
constexpr std::string_view kEmailField =
    "<label for=\"email\">email</label>\n"
    "<input id=\"email\" type=\"email\" name=\"email\" value=\"{{Email}}\" required autofocus"
    " autocomplete=\"username\">\n";

// Title and body are inserted unescaped, so any mustache tags in them become part of the template;
// "Sign in to {{AppName}}" as title is filled in later at render time, not here.
std::string page(std::string_view title, std::string_view body) {
  std::string out(kDocumentStart);
  out += "<title>";
  out += title;
  out += "</title>\n";
  out += kStyleAndCardStart;
  out += body;
  out += kDocumentEnd;
  return out;
}

// The form posts back to /authorize; the registration link shows only when RegisterEnabled is
// true.
std::string loginTemplate() {
  std::string body = "<h1>Sign in to {{AppName}}</h1>\n";
  body += kAlert;
  body += "<form method=\"post\" action=\"/authorize\">\n";
  body += kHiddenFields;
  body += kEmailField;
  // The current-password hint lets browsers offer a saved password here, while the registration
  // form uses new-password.
  body +=
      "<label for=\"password\">password</label>\n"
      "<input id=\"password\" type=\"password\" name=\"password\" required"
      " autocomplete=\"current-password\">\n"
      "<button class=\"button\" type=\"submit\">Sign in</button>\n"
      "</form>\n"
      "{{#RegisterEnabled}}\n"
      "<p class=\"alt\"><a href=\"{{RegisterURL}}\">Create an account &rarr;</a></p>\n"
      "{{/RegisterEnabled}}\n";
  return page("Sign in to {{AppName}}", body);
}

// Posts to /register and, unlike the login page, always shows its link back to sign-in.
std::string registerTemplate() {
  std::string body = "<h1>Create an account for {{AppName}}</h1>\n";
  body += kAlert;
  body += "<form method=\"post\" action=\"/register\">\n";
  body += kHiddenFields;
  body += kEmailField;
  body +=
      "<label for=\"password\">password</label>\n"
      "<input id=\"password\" type=\"password\" name=\"password\" required"
      " autocomplete=\"new-password\">\n"
      "<button class=\"button\" type=\"submit\">Create account</button>\n"
      "</form>\n"
      "<p class=\"alt\"><a href=\"{{SignInURL}}\">Already have an account? Sign in</a></p>\n";
  return page("Create an account for {{AppName}}", body);
}

// No form and no hidden fields: the continue button uses AuthorizeURL exactly as the caller built
// it.
std::string interstitialTemplate() {
  return page("Check your email",
              "<h1>Check your email</h1>\n"
              "<p>If that email can register, we've sent a verification link. Verify your"
              " address, then sign in to {{AppName}}.</p>\n"
              "<a class=\"button\" href=\"{{AuthorizeURL}}\">Continue to sign in</a>\n");
}

// What the sign-in and registration forms share.
template <typename FormPage>
mustache::data formData(const FormPage& p) {
  // Works for any struct with these members, here loginPageData and registerPageData.
  mustache::data d;
  d.set("AppName", p.app_name);
  d.set("App", p.app);
  d.set("RedirectURI", p.redirect_uri);
  d.set("State", p.state);
  d.set("Email", p.email);
  d.set("Error", p.error);
  d.set("HasError", !p.error.empty());
  // Each hidden field of a standard client's request appears only when set.
  d.set("Scope", p.params.scope);
  d.set("HasScope", !p.params.scope.empty());
  d.set("Nonce", p.params.nonce);
  d.set("HasNonce", !p.params.nonce.empty());
  d.set("CodeChallenge", p.params.code_challenge);
  d.set("HasCodeChallenge", !p.params.code_challenge.empty());
  // CodeChallengeMethod has no flag of its own; it is rendered inside the HasCodeChallenge
  // section, so a method without a challenge is dropped from the form.
  d.set("CodeChallengeMethod", p.params.code_challenge_method);
  return d;
}

// The three parsed templates.
class mustachePages final : public Pages {
 public:
  // Takes the already-parsed templates by value and moves them in; construction cannot fail, so
  // parse errors are handled in ParsePages.
  mustachePages(server::PageTemplate login, server::PageTemplate reg,
                server::PageTemplate interstitial)
      : login_(std::move(login)),
        register_(std::move(reg)),
        interstitial_(std::move(interstitial)) {}

  Result<std::string> Login(const loginPageData& p) const override {
    mustache::data d = formData(p);
    d.set("RegisterEnabled", p.register_enabled);
    // The URL is built even when registration is disabled; the template simply omits it unless
    // RegisterEnabled is set.
    d.set("RegisterURL", flowURL("/register", p.app, p.redirect_uri, p.state, p.params));
    return render(login_, d);
  }

  Result<std::string> Register(const registerPageData& p) const override {
    mustache::data d = formData(p);
    // The sign-in link points at /authorize with the same request parameters, so moving between
    // the two forms keeps the flow intact.
    d.set("SignInURL", authorizeURL(p.app, p.redirect_uri, p.state, p.params));
    return render(register_, d);
  }

  // Needs only the app name and a ready-made URL, so it does not use formData.
  Result<std::string> Interstitial(const interstitialPageData& p) const override {
    mustache::data d;
    d.set("AppName", p.app_name);
    d.set("AuthorizeURL", p.authorize_url);
    return render(interstitial_, d);
  }

 private:
  // Passes on the template's Result unchanged, so a render error reaches the caller of Login,
  // Register or Interstitial.
  static Result<std::string> render(const server::PageTemplate& page, const mustache::data& d) {
    return page.Render(d);
  }

  // Const members are fixed after construction; render only reads them.
  const server::PageTemplate login_;
  const server::PageTemplate register_;
  const server::PageTemplate interstitial_;
};

}  // namespace

// Templates are parsed in order and the first failure returns its error without parsing the rest;
// the name given to Parse identifies which template failed.
Result<std::unique_ptr<Pages>> ParsePages(std::string_view login, std::string_view reg,
                                          std::string_view interstitial) {
  VELMO_ASSIGN_OR_RETURN(server::PageTemplate l, server::PageTemplate::Parse("login", login));
  VELMO_ASSIGN_OR_RETURN(server::PageTemplate r, server::PageTemplate::Parse("register", reg));
  VELMO_ASSIGN_OR_RETURN(server::PageTemplate i,
                         server::PageTemplate::Parse("interstitial", interstitial));
  // The explicit unique_ptr<Pages> converts the derived pointer to the type Result holds.
  return std::unique_ptr<Pages>(
      std::make_unique<mustachePages>(std::move(l), std::move(r), std::move(i)));
}

// Rebuilds and reparses the built-in templates on each call, so callers normally keep the returned
// Pages.
Result<std::unique_ptr<Pages>> NewPages() {
  return ParsePages(loginTemplate(), registerTemplate(), interstitialTemplate());
}

// Pairs are listed in key order, giving a fixed parameter order; for app "a", state "s" and only a
// nonce "n", the result is "/register?app=a&nonce=n&redirect_uri=…&state=s", each value passed
// through QueryEscape.
std::string flowURL(std::string_view path, std::string_view app_id, std::string_view redirect_uri,
                    std::string_view state, const flowParams& params) {
  // Every pair in key order; the optional ones only when set.
  const struct {
    std::string_view name;
    std::string_view value;
    bool always;
  } pairs[] = {
      {"app", app_id, true},
      {"code_challenge", params.code_challenge, false},
      {"code_challenge_method", params.code_challenge_method, false},
      {"nonce", params.nonce, false},
      {"redirect_uri", redirect_uri, true},
      {"scope", params.scope, false},
      {"state", state, true},
  };
  std::string url(path);
  // Starts as '?' and becomes '&' after the first written pair; app is always written first, so it
  // always follows '?'.
  char sep = '?';
  for (const auto& p : pairs) {
    // Required pairs are written even when empty, e.g. "state=", while empty optional ones are
    // skipped entirely.
    if (p.value.empty() && !p.always) continue;
    url += sep;
    url += p.name;
    url += '=';
    url += server::QueryEscape(p.value);
    sep = '&';
  }
  return url;
}

std::string authorizeURL(std::string_view app_id, std::string_view redirect_uri,
                         std::string_view state, const flowParams& params) {
  // Same as flowURL with the path fixed to /authorize.
  return flowURL("/authorize", app_id, redirect_uri, state, params);
}

}  // namespace velmo::oauth
