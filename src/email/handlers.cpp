#include "email/handlers.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>

#include "email/errors.hpp"
#include "identity/errors.hpp"
#include "identity/password.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/media_type.hpp"
#include "servicekit/server/router.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::email {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kInvalidToken = "invalid or expired token";
constexpr std::string_view kResetRequired = "token and password are required";
constexpr std::string_view kFailedToVerify = "failed to verify";
constexpr std::string_view kFailedToReset = "failed to reset password";

constexpr std::string_view kVerifyProblemTitle = "Verification link problem";
constexpr std::string_view kVerifyProblemMessage =
    "This email verification link is invalid or has expired. Request a new one.";
constexpr std::string_view kResetProblemTitle = "Reset link problem";
constexpr std::string_view kResetTokenMissing =
    "This reset link is missing its token. Request a new one.";
constexpr std::string_view kResetTokenInvalid =
    "This password reset link is invalid or has expired. Request a new one.";
constexpr std::string_view kPasswordRefused =
    "Please choose a password of at least 8 characters (at most 72 bytes).";

// A page is rendered whole before anything is written, so a failure can still become a plain
// 500 without half a page in front of it.
void writePage(server::ResponseWriter& w, int status, const Result<std::string>& page) {
  if (!page) return server::HTTPError(w, "internal server error", 500);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(*page);
}

// Browsers get pages, everything else JSON; the body's encoding plays no part in the choice.
bool wantsHTML(const server::Request& r) {
  return r.headers.Get("Accept").find("text/html") != std::string_view::npos;
}

// What a hosted POST carries.
struct hostedBody {
  std::string token;
  std::string new_password;
};

// A form body is read from the body alone (never the query); anything else is read as JSON, and
// a body that does not decode leaves the fields empty, as does one past `limit`.
hostedBody readHostedBody(const server::Request& r, size_t limit) {
  hostedBody b;
  if (server::IsFormBody(r)) {
    if (r.body.size() > limit) return b;
    const server::QueryValues form = server::ParseQuery(r.body);
    b.token = form.Get("token");
    b.new_password = form.Get("new_password");
    return b;
  }
  (void)server::DecodeTextMembers(r.body, limit,
                                  {{"token", &b.token}, {"new_password", &b.new_password}});
  return b;
}

// The JSON bodies of the API endpoints; keys other than these are ignored.
struct verifyPayload {
  std::string token;
};
struct forgotPasswordPayload {
  std::string app;
  std::string email;
};
struct resetPasswordPayload {
  std::string token;
  std::string password;
};

// The answer of a completed verification; only ever sent with true.
struct verifyResponse {
  bool email_verified = true;
};

std::string queryToken(const server::Request& r) {
  return std::string(server::ParseQuery(r.raw_query).Get("token"));
}

// Steps shared by the hosted and the API verification: consume the token, mark the address. A
// page is answered when `pages` is given, JSON otherwise; failures that are not the caller's are
// JSON either way.
void completeVerification(server::ResponseWriter& w, server::Request& r, TokenVerifier& tokens,
                          Marker& marker, std::string_view token, const Pages* pages) {
  Result<TokenOwner> owner = tokens.Verify(r.ctx, token);
  if (!owner) {
    if (Is(owner, ErrTokenInvalid)) {
      if (pages) {
        return writePage(
            w, 400,
            pages->Error({std::string(kVerifyProblemTitle), std::string(kVerifyProblemMessage)}));
      }
      return server::WriteJSONError(w, 400, kInvalidToken);
    }
    logs::FromContext(r.ctx).Error("Failed to verify email token", {logs::Err(owner.status())});
    return server::WriteJSONError(w, 500, kFailedToVerify);
  }
  // The token is spent from here on, even when marking fails.
  if (Status s = marker.MarkEmailVerified(r.ctx, owner->realm_id, owner->identity_id); !s.ok()) {
    logs::FromContext(r.ctx).Error("Failed to mark identity email verified",
                                   {logs::Err(s), {"realm_id", owner->realm_id}});
    return server::WriteJSONError(w, 500, kFailedToVerify);
  }
  if (pages) return writePage(w, 200, pages->VerifyDone());
  const verifyResponse answer;
  server::WriteJSON(w, 200, ojson{{"email_verified", answer.email_verified}});
}

// A reset link that does not work: the "email-error" page with `message` for a browser, the one
// undifferentiated JSON answer otherwise.
void resetError(server::ResponseWriter& w, const Pages* pages, std::string_view message) {
  if (pages) {
    return writePage(w, 400, pages->Error({std::string(kResetProblemTitle), std::string(message)}));
  }
  server::WriteJSONError(w, 400, kInvalidToken);
}

// Steps shared by the hosted and the API reset, after the input checks: consume the token, apply
// the reset. Pages as for completeVerification.
void completeReset(server::ResponseWriter& w, server::Request& r, ResetConsumer& tokens,
                   PasswordResetter& resetter, std::string_view token,
                   std::string_view new_password, const Pages* pages) {
  // Hashed before the token is spent: a reset refused for overload can be tried again.
  Result<std::string> hash = resetter.HashNewPassword(r.ctx, new_password);
  if (!hash) {
    if (Is(hash, identity::ErrHashOverloaded)) return server::WriteOverloaded(w);
    logs::FromContext(r.ctx).Error("Failed to hash the new password", {logs::Err(hash.status())});
    return server::WriteJSONError(w, 500, kFailedToReset);
  }
  Result<TokenOwner> owner = tokens.ConsumeReset(r.ctx, token);
  if (!owner) {
    if (Is(owner, ErrTokenInvalid)) return resetError(w, pages, kResetTokenInvalid);
    logs::FromContext(r.ctx).Error("Failed to consume reset token", {logs::Err(owner.status())});
    return server::WriteJSONError(w, 500, kFailedToReset);
  }
  // The token is spent from here on, even when the reset fails.
  if (Status s = resetter.ApplyReset(r.ctx, owner->realm_id, owner->identity_id, *hash); !s.ok()) {
    logs::FromContext(r.ctx).Error("Failed to apply password reset",
                                   {logs::Err(s), {"realm_id", owner->realm_id}});
    return server::WriteJSONError(w, 500, kFailedToReset);
  }
  if (pages) return writePage(w, 200, pages->ResetDone());
  server::WriteJSON(w, 200, ojson{{"status", "password reset"}});
}

}  // namespace

server::Handle VerifyEmailFormHandler(const Pages& pages) {
  return [&pages](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string token = queryToken(r);
    if (wantsHTML(r)) return writePage(w, 200, pages.Verify({std::move(token), ""}));
    server::WriteJSON(w, 200, ojson{{"token", token}});
  };
}

server::Handle SubmitVerifyEmailHandler(const Pages& pages, TokenVerifier& tokens, Marker& marker) {
  return [&pages, &tokens, &marker](server::ResponseWriter& w, server::Request& r,
                                    const server::Params&) {
    // An empty token is not refused here: it simply matches no stored token.
    const hostedBody body = readHostedBody(r, kVerifyBodyLimit);
    completeVerification(w, r, tokens, marker, body.token, wantsHTML(r) ? &pages : nullptr);
  };
}

server::Handle VerifyHandler(TokenVerifier& tokens, Marker& marker) {
  return [&tokens, &marker](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    verifyPayload p;
    if (!server::DecodeTextMembers(r.body, kVerifyBodyLimit, {{"token", &p.token}}) ||
        p.token.empty()) {
      return server::WriteJSONError(w, 400, "token is required");
    }
    completeVerification(w, r, tokens, marker, p.token, nullptr);
  };
}

server::Handle ResetPasswordFormHandler(const Pages& pages) {
  return [&pages](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string token = queryToken(r);
    if (wantsHTML(r)) return writePage(w, 200, pages.Reset({std::move(token), ""}));
    server::WriteJSON(w, 200, ojson{{"token", token}});
  };
}

server::Handle SubmitResetPasswordHandler(const Pages& pages, ResetConsumer& tokens,
                                          PasswordResetter& resetter) {
  return [&pages, &tokens, &resetter](server::ResponseWriter& w, server::Request& r,
                                      const server::Params&) {
    hostedBody body = readHostedBody(r, kResetBodyLimit);
    const Pages* html = wantsHTML(r) ? &pages : nullptr;
    if (body.token.empty()) return resetError(w, html, kResetTokenMissing);
    // Refused before the token is consumed, so the same link can be tried again.
    if (!identity::CheckNewPassword(body.new_password).ok()) {
      if (html) {
        return writePage(w, 400,
                         pages.Reset({std::move(body.token), std::string(kPasswordRefused)}));
      }
      return server::WriteJSONError(w, 400, kResetRequired);
    }
    completeReset(w, r, tokens, resetter, body.token, body.new_password, html);
  };
}

server::Handle ResetPasswordHandler(ResetConsumer& tokens, PasswordResetter& resetter) {
  return
      [&tokens, &resetter](server::ResponseWriter& w, server::Request& r, const server::Params&) {
        resetPasswordPayload p;
        if (!server::DecodeTextMembers(r.body, kResetBodyLimit,
                                       {{"token", &p.token}, {"password", &p.password}}) ||
            p.token.empty() || p.password.empty() ||
            // Refused before the token is consumed, so the same link can be used again.
            !identity::CheckNewPassword(p.password).ok()) {
          return server::WriteJSONError(w, 400, kResetRequired);
        }
        completeReset(w, r, tokens, resetter, p.token, p.password, nullptr);
      };
}

server::Handle ForgotPasswordHandler(AppDirectory& apps, IdentityLocator& identities,
                                     ResetSender& sender) {
  return [&apps, &identities, &sender](server::ResponseWriter& w, server::Request& r,
                                       const server::Params&) {
    forgotPasswordPayload p;
    if (!server::DecodeTextMembers(r.body, kForgotPasswordBodyLimit,
                                   {{"app", &p.app}, {"email", &p.email}}) ||
        p.app.empty() || p.email.empty()) {
      return server::WriteJSONError(w, 400, "app and email are required");
    }
    const std::string& app_id = p.app;
    const std::string& email = p.email;
    // A missing app and a failed lookup look the same to the caller, and neither is logged.
    Result<AppRealm> app = apps.RealmForApp(r.ctx, app_id);
    if (!app) return server::WriteJSONError(w, 400, "unknown app");
    Result<std::optional<std::string>> identity_id =
        identities.FindByEmail(r.ctx, app->realm_id, email);
    if (!identity_id) {
      logs::FromContext(r.ctx).Error(
          "Failed to look up identity for password reset",
          {logs::Err(identity_id.status()), {"realm_id", app->realm_id}});
      return server::WriteJSONError(w, 500, "failed to process request");
    }
    if (*identity_id) {
      // The mail names the app of the request, not the realm's oldest app. The link and its
      // message are stored before the answer goes out, so a crash cannot lose them.
      if (Status s = sender.SendReset(r.ctx, app->realm_id, **identity_id, email, app->app_name);
          !s.ok()) {
        logs::FromContext(r.ctx).Error(
            "Failed to send password reset email",
            {logs::Err(s), {"identity_id", **identity_id}, {"realm_id", app->realm_id}});
      }
    } else if (Status s = sender.SendNoReset(r.ctx, email, app->app_name); !s.ok()) {
      // Nothing was lost, but a database in trouble is worth a line.
      logs::FromContext(r.ctx).Error("Failed to send password reset email",
                                     {logs::Err(s), {"realm_id", app->realm_id}});
    }
    // The same answer whether or not the address has an account and whether the mail went out.
    server::WriteJSON(w, 200, ojson{{"status", "ok"}});
  };
}

}  // namespace velmo::email
