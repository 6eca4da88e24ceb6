/*
 * Checks each rendered email against its full expected subject and body, and checks that an app
 * name with percent signs passes through unchanged. ExactTexts renders every message with the app
 * name "Acme" and one fixed link, then compares each case in turn. SCOPED_TRACE labels a failure
 * with the case name, so one run reports all three messages.
 */
#include "email/messages.hpp"

#include <gtest/gtest.h>

namespace velmo::email::detail {
namespace {

TEST(MessagesTest, ExactTexts) {
  struct Case {
    std::string name;
    // Rendered when the array is built, before any comparison runs.
    message got;
    std::string subject;
    std::string body;
  };
  // The link is copied verbatim onto its own body line, so the expected bodies repeat it exactly.
  const std::string link = "https://auth.example.com/x?token=abc";
  const Case cases[] = {
      {"verification", renderVerification("Acme", link), "Verify your email for Acme",
       "Welcome to Acme!\n"
       "\n"
       "You're receiving this because an account was created with this email address.\n"
       "Confirm it's you by opening the link below:\n"
       "\n"
       "https://auth.example.com/x?token=abc\n"
       "\n"
       "If you didn't sign up, you can safely ignore this email.\n"
       "\n"
       "— Velmo Auth (velmo.dev)"},
      {"reset", renderReset("Acme", link), "Reset your password for Acme",
       "We received a request to reset the password for your Acme account.\n"
       "\n"
       "Open the link below to choose a new password:\n"
       "\n"
       "https://auth.example.com/x?token=abc\n"
       "\n"
       "This link expires shortly and can be used only once. If you didn't request a\n"
       "password reset, you can safely ignore this email — your password will not change.\n"
       "\n"
       "— Velmo Auth (velmo.dev)"},
      {"account exists", renderAccountExists("Acme"), "You already have an account for Acme",
       "Someone (probably you) tried to register for Acme with this email\n"
       "address, but an account already exists for it.\n"
       "\n"
       "There's nothing to do — just sign in with your existing password. If you've\n"
       "forgotten it, use the \"Forgot password\" link to choose a new one.\n"
       "\n"
       "If this wasn't you, you can safely ignore this email; no account was created or\n"
       "changed.\n"
       "\n"
       "— Velmo Auth (velmo.dev)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.subject, c.subject);
    EXPECT_EQ(c.got.body, c.body);
  }
}

// The app name is text of the app's owner: it goes in as it is, with no format interpretation.
TEST(MessagesTest, AppNameIsTakenLiterally) {
  // The body is checked only by its first line, which already shows the name right after "Welcome
  // to ".
  message m = renderVerification("100% %s App", "L");
  EXPECT_EQ(m.subject, "Verify your email for 100% %s App");
  EXPECT_TRUE(m.body.starts_with("Welcome to 100% %s App!\n"));
}

}  // namespace
}  // namespace velmo::email::detail
