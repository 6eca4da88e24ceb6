// The hosted pages of the sign-in flow: the sign-in page, the registration page and the
// "check your email" interstitial. The templates are parsed once, when the server starts, and
// are read-only afterwards. Every value put into a page is escaped for HTML (element text and
// quoted attribute values alike); links carry their query already encoded, and the link text is
// then escaped like any other value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "servicekit/server/page.hpp"

namespace velmo::oauth {

// A page template that does not parse. The failure's text names the page and the cause.
inline constexpr const Error& ErrPageTemplate = server::ErrPageTemplate;
// A page template that could not be executed with its data.
inline constexpr const Error& ErrPageRender = server::ErrPageRender;

// What a standard client's authorize request adds to app, redirect URI and state, carried through
// the pages' forms and links. Empty members are not carried.
struct flowParams {
  std::string scope;           // the recognised scopes, space-separated
  std::string nonce;           // the client's nonce for its ID token
  std::string code_challenge;  // the PKCE challenge
  std::string code_challenge_method;
};

// The sign-in page ("login").
struct loginPageData {
  std::string app_name;
  std::string app;
  std::string redirect_uri;
  std::string state;
  std::string email;              // pre-filled into the email field; the password is never echoed
  std::string error;              // shown in an alert when not empty
  bool register_enabled = false;  // whether to link to the registration page
  flowParams params;
};

// The registration page ("register").
struct registerPageData {
  std::string app_name;
  std::string app;
  std::string redirect_uri;
  std::string state;
  std::string email;
  std::string error;
  flowParams params;
};

// The page shown after a registration from the form ("interstitial").
struct interstitialPageData {
  std::string app_name;
  std::string authorize_url;  // where "Continue to sign in" leads
};

// The three pages as HTML. Implementations are immutable and safe to call from many threads.
class Pages {
 public:
  virtual ~Pages() = default;
  // Each returns the whole page, or fails with ErrPageRender when the template cannot be
  // executed; nothing of the page is returned then.
  virtual Result<std::string> Login(const loginPageData& data) const = 0;
  virtual Result<std::string> Register(const registerPageData& data) const = 0;
  virtual Result<std::string> Interstitial(const interstitialPageData& data) const = 0;
};

// The pages from the built-in templates. Fails with ErrPageTemplate, which should stop the
// server at start.
Result<std::unique_ptr<Pages>> NewPages();

// The pages from the given template texts (mustache syntax: {{Name}} is escaped, sections for
// the flags). Fails with ErrPageTemplate naming the first template that does not parse.
Result<std::unique_ptr<Pages>> ParsePages(std::string_view login, std::string_view reg,
                                          std::string_view interstitial);

// `path` followed by "?app=…&redirect_uri=…&state=…" and the non-empty members of `params`
// ("code_challenge", "code_challenge_method", "nonce", "scope"): keys in sorted order, values
// query-escaped with a space as "+".
std::string flowURL(std::string_view path, std::string_view app_id, std::string_view redirect_uri,
                    std::string_view state, const flowParams& params = {});

// The sign-in page of the flow: flowURL("/authorize", …).
std::string authorizeURL(std::string_view app_id, std::string_view redirect_uri,
                         std::string_view state, const flowParams& params = {});

}  // namespace velmo::oauth
