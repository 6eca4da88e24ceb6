/*
 * Checks the hosted pages by rendering them and searching the HTML for expected and forbidden
 * fragments. One test feeds ParsePages a broken template and expects ErrPageTemplate naming that
 * page. The others use the built-in templates from builtIn. They feed hostile values through every
 * page, walk the sign-in page through a first visit, a failed attempt and a request carrying flow
 * parameters, and check the registration and interstitial pages. Only fragments are matched, so
 * template markup outside them can change freely.
 */
#include "oauth/pages.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmo::oauth {
namespace {

// Records a failure with the parse error's message but does not stop the test; the null it returns
// is caught by each caller's ASSERT_NE.
std::unique_ptr<Pages> builtIn() {
  Result<std::unique_ptr<Pages>> p = NewPages();
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p ? std::move(*p) : nullptr;
}

bool contains(const std::string& page, std::string_view part) {
  return page.find(part) != std::string::npos;
}

TEST(PagesTest, TemplateThatDoesNotParse) {
  // The first template parses; the second opens a section that is never closed, so the error must
  // name the registration page and not the first or third.
  Result<std::unique_ptr<Pages>> p = ParsePages("{{AppName}}", "{{#RegisterEnabled}}", "ok");
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(Is(p, ErrPageTemplate));
  EXPECT_NE(p.status().message().find("register"), std::string_view::npos);
}

// Hostile values end up as text wherever they are put: element text, attribute values and the
// query of the links.
TEST(PagesTest, EveryValueIsEscaped) {
  const std::string name = "<script>alert('n')</script> & {{App}}";
  const std::string state = "\"><img src=x onerror=alert(1)>";
  const std::string email = "\"><script>alert('e')</script>";
  const std::string redirect = "https://app.example/cb?a=<b>&q=\"x\"";
  std::unique_ptr<Pages> pages = builtIn();
  ASSERT_NE(pages, nullptr);

  // The name's literal "{{App}}" survives as text, so an inserted value is never parsed as a
  // template again.
  const std::string escaped_name =
      "&lt;script&gt;alert(&apos;n&apos;)&lt;/script&gt; &amp; {{App}}";
  const std::string escaped_state = "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;";
  // Query escaping comes first, then HTML escaping of the whole href. For example, "app<1>"
  // becomes "app%3C1%3E", spaces in the state become "+", and the separators between keys become
  // "&amp;". Keys appear in sorted order: app, redirect_uri, state.
  const std::string link_query =
      "?app=app%3C1%3E&amp;redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fa%3D%3Cb%3E%26q%3D%22x"
      "%22&amp;state=%22%3E%3Cimg+src%3Dx+onerror%3Dalert%281%29%3E";
  struct Case {
    std::string name;
    Result<std::string> page;
    std::vector<std::string> present;
  };
  // In the interstitial case the authorize URL is taken as already encoded. Its raw quote is
  // therefore only HTML-escaped to &quot;, not query-escaped to %22.
  const Case cases[] = {
      {"login",
       pages->Login({name, "app<1>", redirect, state, email, "<b>bad</b>", true, {}}),
       {"<title>Sign in to " + escaped_name + "</title>",
        "<h1>Sign in to " + escaped_name + "</h1>",
        "name=\"state\" value=\"" + escaped_state + "\"",
        "name=\"redirect_uri\" value=\"https://app.example/cb?a=&lt;b&gt;&amp;q=&quot;x&quot;\"",
        "value=\"&quot;&gt;&lt;script&gt;alert(&apos;e&apos;)&lt;/script&gt;\"",
        "role=\"alert\">&lt;b&gt;bad&lt;/b&gt;</p>", "href=\"/register" + link_query + "\""}},
      {"register",
       pages->Register({name, "app<1>", redirect, state, email, "", {}}),
       {"<h1>Create an account for " + escaped_name + "</h1>",
        "name=\"state\" value=\"" + escaped_state + "\"", "href=\"/authorize" + link_query + "\""}},
      {"interstitial",
       pages->Interstitial({name, "/authorize?app=x&state=\"><script>"}),
       {"then sign in to " + escaped_name + ".</p>",
        "href=\"/authorize?app=x&amp;state=&quot;&gt;&lt;script&gt;\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.page.ok());
    for (const auto& p : c.present) EXPECT_TRUE(contains(*c.page, p)) << p << "\n" << *c.page;
    // The error "<b>bad</b>" and the hostile tags must not appear raw anywhere on any page, not
    // just in the fragments checked above.
    for (std::string_view raw : {"<script>", "<img", "<b>"}) {
      EXPECT_FALSE(contains(*c.page, raw)) << raw;
    }
  }
}

TEST(PagesTest, SignInPage) {
  std::unique_ptr<Pages> pages = builtIn();
  ASSERT_NE(pages, nullptr);
  struct Case {
    std::string name;
    loginPageData data;
    std::vector<std::string> present, absent;
  };
  // "&rarr;" comes from the template itself, so it is matched as written rather than as an escaped
  // value.
  const std::string link = "Create an account &rarr;";
  // In the first case the error is empty, registration is off and the params are empty, so there
  // is no alert, no link and no hidden parameter fields. In the third case the link lists keys
  // sorted (code_challenge, code_challenge_method, nonce, redirect_uri, scope, state). "openid
  // email" becomes "openid+email" in the link but stays as it is in the hidden field. The nonce
  // "n<1>" is %3C-escaped in the link and &lt;-escaped in the field.
  const Case cases[] = {
      {"first visit",
       {"Notes", "a1", "https://n.example/cb", "s1", "", "", false, {}},
       {"<form method=\"post\" action=\"/authorize\">",
        "<input type=\"hidden\" name=\"app\" value=\"a1\">",
        "<input id=\"email\" type=\"email\" name=\"email\" value=\"\" required autofocus"
        " autocomplete=\"username\">",
        "name=\"password\" required autocomplete=\"current-password\">", ">Sign in</button>",
        "<p class=\"footer\">Secured by Velmo</p>"},
       {"role=\"alert\"", link, "name=\"scope\"", "name=\"nonce\"", "name=\"code_challenge"}},
      {"after a failure, registration open",
       {"Notes",
        "a1",
        "https://n.example/cb",
        "s1",
        "ann@example.com",
        "Invalid email or password.",
        true,
        {}},
       {"<p class=\"alert\" role=\"alert\">Invalid email or password.</p>",
        "value=\"ann@example.com\"",
        "<a href=\"/register?app=a1&amp;redirect_uri=https%3A%2F%2Fn.example%2Fcb&amp;state=s1\">" +
            link + "</a>"},
       {}},
      {"a standard client's request is carried through the form and the link",
       {"Notes", "a1", "https://n.example/cb", "s1", "", "", true,
        flowParams{"openid email", "n<1>", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGw2qmKAO4", "S256"}},
       {"<input type=\"hidden\" name=\"scope\" value=\"openid email\">\n",
        "<input type=\"hidden\" name=\"nonce\" value=\"n&lt;1&gt;\">\n",
        "<input type=\"hidden\" name=\"code_challenge\""
        " value=\"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGw2qmKAO4\">\n",
        "<input type=\"hidden\" name=\"code_challenge_method\" value=\"S256\">\n",
        "<a href=\"/register?app=a1&amp;code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGw2qmKAO4"
        "&amp;code_challenge_method=S256&amp;nonce=n%3C1%3E&amp;redirect_uri=https%3A%2F%2Fn."
        "example"
        "%2Fcb&amp;scope=openid+email&amp;state=s1\">"},
       {"<n<1>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> page = pages->Login(c.data);
    ASSERT_TRUE(page.ok());
    for (const auto& p : c.present) EXPECT_TRUE(contains(*page, p)) << p;
    for (const auto& a : c.absent) EXPECT_FALSE(contains(*page, a)) << a;
  }
}

TEST(PagesTest, RegistrationAndInterstitialPages) {
  std::unique_ptr<Pages> pages = builtIn();
  ASSERT_NE(pages, nullptr);
  // The state "s 1" must come out as "s+1" in the sign-in link, which shows that a space is
  // encoded as "+".
  Result<std::string> reg =
      pages->Register({"Notes", "a1", "https://n.example/cb", "s 1", "", "", {}});
  ASSERT_TRUE(reg.ok());
  for (std::string_view p :
       {"<title>Create an account for Notes</title>", "action=\"/register\"",
        "autocomplete=\"username\"", "autocomplete=\"new-password\"", ">Create account</button>",
        "<a href=\"/authorize?app=a1&amp;redirect_uri=https%3A%2F%2Fn.example%2Fcb&amp;state=s+1\">"
        "Already have an account? Sign in</a>",
        "Secured by Velmo"}) {
    EXPECT_TRUE(contains(*reg, p)) << p;
  }
  // An empty error must leave out the alert element entirely, not render an empty one.
  EXPECT_FALSE(contains(*reg, "role=\"alert\""));

  // None of these values need query escaping, so the only change in the href is each "&" turning
  // into "&amp;".
  Result<std::string> done = pages->Interstitial({"Notes", authorizeURL("a1", "u", "s")});
  ASSERT_TRUE(done.ok());
  for (std::string_view p :
       {"<title>Check your email</title>", "<h1>Check your email</h1>",
        "If that email can register, we've sent a verification link. Verify your address, then"
        " sign in to Notes.",
        "<a class=\"button\" href=\"/authorize?app=a1&amp;redirect_uri=u&amp;state=s\">Continue to"
        " sign in</a>",
        "Secured by Velmo"}) {
    EXPECT_TRUE(contains(*done, p)) << p;
  }
}

}  // namespace
}  // namespace velmo::oauth
