/*
 * Builds the five hosted HTML pages from built-in mustache templates. framed wraps each page's
 * content between the shared kFrameStart and kFrameEnd, and NewPages parses the results once and
 * stores them in a mustachePages object. Each page method fills a mustache::data with Title and
 * its own fields, then renders its stored template. After construction the object only reads its
 * templates, and a parse failure in any of the five ends NewPages before an object is made.
 */
#include "email/pages.hpp"

#include <array>
#include <utility>
#include <vector>

namespace velmo::email {
namespace {

namespace mustache = kainjow::mustache;  // the engine behind server::PageTemplate

// Every page is this frame around its own card content: a light grey page in the system font
// with one white, softly rounded 320-pixel card, light and dark schemes, a mobile viewport, and
// "Secured by Velmo" as the card's last line. {{Title}} is escaped like every other value.
constexpr std::string_view kFrameStart =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n"
    "<title>{{Title}}</title>\n"
    "<style>\n"
    "html { color-scheme: light dark; }\n"
    "body { margin: 0; min-height: 100vh; display: grid; place-items: center;"
    " background: #f2f3f5; color: #1f2328;"
    " font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; }\n"
    ".card { width: 320px; max-width: calc(100vw - 2rem); box-sizing: border-box;"
    " padding: 28px 24px; background: #ffffff; border-radius: 12px;"
    " box-shadow: 0 2px 12px rgba(0, 0, 0, 0.08); }\n"
    "h1 { margin: 0 0 16px; font-size: 20px; }\n"
    "p { margin: 0 0 16px; line-height: 1.45; }\n"
    "label { display: block; margin-bottom: 6px; font-size: 14px; }\n"
    "input[type=password] { display: block; width: 100%; box-sizing: border-box;"
    " margin-bottom: 16px; padding: 9px 10px; font: inherit; border: 1px solid #c9ccd1;"
    " border-radius: 8px; }\n"
    "button { display: block; width: 100%; padding: 10px; border: 0; border-radius: 8px;"
    " background: #1a6ef5; color: #ffffff; font: inherit; font-weight: 600; cursor: pointer; }\n"
    "button:hover { background: #155bd0; }\n"
    ".alert { padding: 10px 12px; border-radius: 8px; background: #fdecec; color: #a4161a;"
    " border: 1px solid #f3b7b9; font-size: 14px; }\n"
    ".secured { margin: 20px 0 0; text-align: center; font-size: 12px; color: #8a9099; }\n"
    "@media (prefers-color-scheme: dark) {\n"
    "  body { background: #15171a; color: #e6e8eb; }\n"
    "  .card { background: #202328; box-shadow: 0 2px 12px rgba(0, 0, 0, 0.4); }\n"
    "  input[type=password] { background: #15171a; color: #e6e8eb; border-color: #3a3f46; }\n"
    "  .alert { background: #3a1618; color: #ffb4b7; border-color: #6b2226; }\n"
    "}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main class=\"card\">\n"
    "<h1>{{Title}}</h1>\n";

// Closes the card that kFrameStart opens, so the "secured" line comes after each page's content.
constexpr std::string_view kFrameEnd =
    "<p class=\"secured\">Secured by Velmo</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

// The token returns to the server only through the hidden field, inside a double-quoted attribute,
// when this form is posted to /verify-email.
constexpr std::string_view kVerifyContent =
    "<p>Click below to verify your email address.</p>\n"
    "<form method=\"post\" action=\"/verify-email\">\n"
    "<input type=\"hidden\" name=\"token\" value=\"{{Token}}\">\n"
    "<button type=\"submit\">Verify email</button>\n"
    "</form>\n";

constexpr std::string_view kVerifyDoneContent =
    "<p>Thanks \u2014 your email address is confirmed. You can now sign in.</p>\n";

// The {{#HasError}} section renders only when HasError is true, which puts the alert above the
// form.
constexpr std::string_view kResetContent =
    "{{#HasError}}\n"
    "<p class=\"alert\" role=\"alert\">{{Error}}</p>\n"
    "{{/HasError}}\n"
    "<form method=\"post\" action=\"/reset-password\">\n"
    "<input type=\"hidden\" name=\"token\" value=\"{{Token}}\">\n"
    "<label for=\"new_password\">New password</label>\n"
    "<input id=\"new_password\" type=\"password\" name=\"new_password\" required autofocus"
    " autocomplete=\"new-password\">\n"
    "<button type=\"submit\">Set new password</button>\n"
    "</form>\n";

constexpr std::string_view kResetDoneContent =
    "<p>Your password has been changed and every other session has been signed out. You can now"
    " sign in with your new password.</p>\n";

constexpr std::string_view kErrorContent = "<p>{{Message}}</p>\n";

// The fixed titles; the error page takes its title from its data.
constexpr std::string_view kVerifyTitle = "Confirm your email";
constexpr std::string_view kVerifyDoneTitle = "Email verified";
constexpr std::string_view kResetTitle = "Set a new password";
constexpr std::string_view kResetDoneTitle = "Password updated";

// Plain concatenation before parsing, so the frame's {{Title}} tags become part of every parsed
// template and each page must set Title.
std::string framed(std::string_view content) {
  std::string out(kFrameStart);
  out += content;
  out += kFrameEnd;
  return out;
}

// The five parsed templates.
class mustachePages final : public Pages {
 public:
  // Takes the parsed templates by value and moves them into const members, so the object owns them
  // and never changes them.
  mustachePages(server::PageTemplate verify, server::PageTemplate verify_done,
                server::PageTemplate reset, server::PageTemplate reset_done,
                server::PageTemplate error)
      : verify_(std::move(verify)),
        verify_done_(std::move(verify_done)),
        reset_(std::move(reset)),
        reset_done_(std::move(reset_done)),
        error_(std::move(error)) {}

  // Uses only the token of resetPageData; the error field is ignored because kVerifyContent has no
  // Error tag.
  Result<std::string> Verify(const resetPageData& p) const override {
    mustache::data d;
    d.set("Title", std::string(kVerifyTitle));
    d.set("Token", p.token);
    return render(verify_, d);
  }

  // No per-request data: the template needs only its fixed title.
  Result<std::string> VerifyDone() const override {
    return render(verify_done_, mustache::data("Title", std::string(kVerifyDoneTitle)));
  }

  Result<std::string> Reset(const resetPageData& p) const override {
    mustache::data d;
    d.set("Title", std::string(kResetTitle));
    d.set("Token", p.token);
    d.set("Error", p.error);
    // For the error "Please choose a longer one." this is true and the alert renders; for an empty
    // error it is false and no role="alert" element appears.
    d.set("HasError", !p.error.empty());
    return render(reset_, d);
  }

  Result<std::string> ResetDone() const override {
    return render(reset_done_, mustache::data("Title", std::string(kResetDoneTitle)));
  }

  // Both title and message come from the caller, so this page's <title> and heading change with
  // each call.
  Result<std::string> Error(const errorPageData& p) const override {
    mustache::data d;
    d.set("Title", p.title);
    d.set("Message", p.message);
    return render(error_, d);
  }

 private:
  // Returns the template's result unchanged, success or failure.
  static Result<std::string> render(const server::PageTemplate& page, const mustache::data& d) {
    return page.Render(d);
  }

  const server::PageTemplate verify_;
  const server::PageTemplate verify_done_;
  const server::PageTemplate reset_;
  const server::PageTemplate reset_done_;
  const server::PageTemplate error_;
};

}  // namespace

// Parses in the fixed order of kTemplates, so indices 0 to 4 of parsed must match the
// constructor's order: verify, verify-done, reset, reset-done, error.
Result<std::unique_ptr<Pages>> NewPages() {
  struct named {
    std::string_view name;
    std::string_view content;
  };
  constexpr std::array<named, 5> kTemplates{{
      {"verify", kVerifyContent},
      {"verify-done", kVerifyDoneContent},
      {"reset", kResetContent},
      {"reset-done", kResetDoneContent},
      {"email-error", kErrorContent},
  }};
  std::vector<server::PageTemplate> parsed;
  parsed.reserve(kTemplates.size());
  for (const named& t : kTemplates) {
    // The first template that fails to parse returns its error at once, and the templates parsed
    // before it are discarded.
    VELMO_ASSIGN_OR_RETURN(server::PageTemplate tmpl,
                           server::PageTemplate::Parse(t.name, framed(t.content)));
    parsed.push_back(std::move(tmpl));
  }
  return std::unique_ptr<Pages>(std::make_unique<mustachePages>(
      std::move(parsed[0]), std::move(parsed[1]), std::move(parsed[2]), std::move(parsed[3]),
      std::move(parsed[4])));
}

}  // namespace velmo::email
