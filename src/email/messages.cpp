/*
 * Builds the subject and plain-text body of the verification, password-reset and account-exists
 * emails. Each render function copies the app name into a std::string and appends it to a fixed
 * subject phrase. It then hands its body lines to body, which joins them with line feeds and adds
 * a blank line and the sign-off naming kSignOffHost.
 */
#include "email/messages.hpp"

#include <initializer_list>

namespace velmo::email::detail {
namespace {

// The body: the given lines, an empty line and the sign-off, separated by single line feeds.
std::string body(std::initializer_list<std::string_view> lines) {
  // Each line gets its own trailing line feed, so an empty string in the list becomes a blank
  // line.
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  // The last line already ended with a line feed, so this leaves exactly one blank line before the
  // sign-off, and nothing follows the closing parenthesis: {"a"} yields "a\n\n— Velmo Auth
  // (velmo.dev)".
  out += "\n\u2014 Velmo Auth (";
  out += kSignOffHost;
  out += ')';
  return out;
}

}  // namespace

message renderVerification(std::string_view app_name, std::string_view link) {
  // The std::string copy lets the name be joined to literals with operator+. The joined
  // temporaries live until the return statement ends, after body has copied them into its result.
  std::string app(app_name);
  return {"Verify your email for " + app,
          body({
              "Welcome to " + app + "!",
              "",
              "You're receiving this because an account was created with this email address.",
              "Confirm it's you by opening the link below:",
              "",
              link,
              "",
              "If you didn't sign up, you can safely ignore this email.",
          })};
}

message renderReset(std::string_view app_name, std::string_view link) {
  std::string app(app_name);
  return {"Reset your password for " + app,
          body({
              "We received a request to reset the password for your " + app + " account.",
              "",
              "Open the link below to choose a new password:",
              "",
              link,
              "",
              "This link expires shortly and can be used only once. If you didn't request a",
              // One line of the message, wrapped here only for width.
              // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
              "password reset, you can safely ignore this email \u2014 your password will not "
              "change.",
          })};
}

message renderAccountExists(std::string_view app_name) {
  std::string app(app_name);
  return {"You already have an account for " + app,
          body({
              "Someone (probably you) tried to register for " + app + " with this email",
              "address, but an account already exists for it.",
              "",
              "There's nothing to do \u2014 just sign in with your existing password. If you've",
              "forgotten it, use the \"Forgot password\" link to choose a new one.",
              "",
              "If this wasn't you, you can safely ignore this email; no account was created or",
              "changed.",
          })};
}

}  // namespace velmo::email::detail
