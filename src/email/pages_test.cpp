/*
 * Tests the built-in pages through the Pages interface. Each page must carry its title in both
 * <title> and <h1>, its own content and the shared frame. The reset alert must come before the
 * form only when an error is given, and outside text must be escaped. SetUp builds a fresh Pages
 * for each test and stops the test if the templates fail to parse.
 */
#include "email/pages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmo::email {
namespace {

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Pages>> made = NewPages();
    // A fatal failure in SetUp makes gtest skip the test body.
    ASSERT_TRUE(made.ok()) << made.status().text();
    pages_ = std::move(*made);
  }
  std::unique_ptr<Pages> pages_;
};

// The text between the first `open` and the `close` after it; empty when absent.
std::string between(const std::string& page, std::string_view open, std::string_view close) {
  const size_t start = page.find(open);
  if (start == std::string::npos) return "";
  const size_t end = page.find(close, start + open.size());
  if (end == std::string::npos) return "";
  // For "<h1>Email verified</h1>" at index 0, start is 0 and end is 18, so the substring runs from
  // 4 with length 14.
  return page.substr(start + open.size(), end - start - open.size());
}

TEST_F(PagesTest, EachPageHasItsTitleHeadingAndTheSharedFrame) {
  struct pageCase {
    std::string name;
    std::function<Result<std::string>()> render;
    std::string title;
    std::vector<std::string> fragments;
  };
  const std::vector<pageCase> cases = {
      {"verify",
       [&] {
         return pages_->Verify({"tok", ""});
       },
       "Confirm your email",
       {"<p>Click below to verify your email address.</p>",
        "<form method=\"post\" action=\"/verify-email\">",
        "<input type=\"hidden\" name=\"token\" value=\"tok\">",
        "<button type=\"submit\">Verify email</button>"}},
      {"verify-done",
       [&] { return pages_->VerifyDone(); },
       "Email verified",
       {"<p>Thanks \u2014 your email address is confirmed. You can now sign in.</p>"}},
      {"reset",
       [&] {
         // An empty error must leave out the alert section; the role check at the end of the loop
         // covers this.
         return pages_->Reset({"tok", ""});
       },
       "Set a new password",
       {"<form method=\"post\" action=\"/reset-password\">",
        "<input type=\"hidden\" name=\"token\" value=\"tok\">",
        "<label for=\"new_password\">New password</label>",
        "<input id=\"new_password\" type=\"password\" name=\"new_password\" required autofocus"
        " autocomplete=\"new-password\">",
        "<button type=\"submit\">Set new password</button>"}},
      {"reset-done",
       [&] { return pages_->ResetDone(); },
       "Password updated",
       {"<p>Your password has been changed and every other session has been signed out. You can"
        " now sign in with your new password.</p>"}},
      {"email-error",
       [&] {
         return pages_->Error({"Reset link problem", "Request a new one."});
       },
       "Reset link problem",
       {"<p>Request a new one.</p>"}},
  };
  for (const pageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> page = c.render();
    ASSERT_TRUE(page.ok()) << page.status().text();
    // Both places are checked because the frame fills <title> and <h1> from the same Title value.
    EXPECT_EQ(between(*page, "<title>", "</title>"), c.title);
    EXPECT_EQ(between(*page, "<h1>", "</h1>"), c.title);
    for (const std::string& f : c.fragments) EXPECT_NE(page->find(f), std::string::npos) << f;
    EXPECT_NE(page->find("name=\"viewport\""), std::string::npos);
    EXPECT_NE(page->find("color-scheme: light dark"), std::string::npos);
    EXPECT_NE(page->find("width: 320px"), std::string::npos);
    // The footer is the card's last line.
    EXPECT_NE(page->find("<p class=\"secured\">Secured by Velmo</p>\n</main>"), std::string::npos);
    // No case passes an error, so no page may contain the alert.
    EXPECT_EQ(page->find("role=\"alert\""), std::string::npos);
  }
}

TEST_F(PagesTest, ResetErrorComesFirstInAnAlert) {
  Result<std::string> page = pages_->Reset({"tok", "Please choose a longer one."});
  ASSERT_TRUE(page.ok());
  const size_t alert =
      page->find("<p class=\"alert\" role=\"alert\">Please choose a longer one.</p>");
  ASSERT_NE(alert, std::string::npos);
  // The alert must come before the first <form>, so it shows above the password field.
  EXPECT_LT(alert, page->find("<form"));
}

TEST_F(PagesTest, OutsideTextIsEscapedInTextAndAttributes) {
  // The string closes an attribute quote, opens a tag and ends with an ampersand, so one value
  // tests escaping in both attributes and text.
  const std::string hostile = "\"><script>alert('x')</script>&";
  const std::string escaped = "&quot;&gt;&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&amp;";
  // Reset and Error put the string in every field, so any one unescaped spot would leave a
  // <script> tag in the page.
  for (const Result<std::string>& page :
       {pages_->Verify({hostile, ""}), pages_->Reset({hostile, hostile}),
        pages_->Error({hostile, hostile})}) {
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->find("<script>"), std::string::npos) << *page;
    EXPECT_NE(page->find(escaped), std::string::npos) << *page;
  }
}

}  // namespace
}  // namespace velmo::email
