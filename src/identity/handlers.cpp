/*
 * Builds the HTTP handlers for accounts: registration, the console's own profile and deletion, and
 * an app's end user reading and changing their profile, password and account. Each handler decodes
 * text members from the body within kBodyLimit and answers 400 for bad input before calling its
 * service. It then maps the service's fixed errors to status codes and anything else to a logged
 * 500 through writeFailure. The signed-in handlers take the identity, and the app routes the
 * realm, from the request context rather than the body. Each returned lambda captures its service
 * by reference, so the service must outlive the handler.
 */
#include "identity/handlers.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "auth/guard_context.hpp"
#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::identity {
namespace {

using ojson = nlohmann::ordered_json;

// identityResponse: what the console sees of its own account. The password hash never leaves.
ojson toResponse(const Identity& i) {
  // ordered_json keeps the members in the order listed here.
  return ojson{
      {"id", i.id},
      {"realm_id", i.realm_id},
      {"email", i.email},
      {"email_verified", i.email_verified},
  };
}

// profileResponse: what an app sees of its signed-in end user.
ojson toProfile(const Identity& i) {
  // Unlike toResponse, the id is named user_id and the full name is included, while realm_id is
  // left out.
  return ojson{
      {"user_id", i.id},
      {"email", i.email},
      {"email_verified", i.email_verified},
      {"full_name", i.full_name},
  };
}

logs::Field realmField(std::string_view realm_id) { return {"realm_id", realm_id}; }

// Logs the failure `s` as `message` with the realm, when there is one, and answers 500 with
// `answer`.
void writeFailure(server::ResponseWriter& w, const server::Request& r, const Status& s,
                  std::string_view message, std::string_view answer,
                  std::optional<std::string_view> realm_id = std::nullopt) {
  // The realm field is added only when the caller passed one, so console routes log without it.
  if (realm_id) {
    logs::FromContext(r.ctx).Error(message, {logs::Err(s), realmField(*realm_id)});
  } else {
    logs::FromContext(r.ctx).Error(message, {logs::Err(s)});
  }
  // The client gets only the short answer text; the status itself goes to the log.
  server::WriteJSONError(w, 500, answer);
}

// Reads the body's current_password, which must be given; false when the body was answered 400.
bool decodeCurrentPassword(server::ResponseWriter& w, const server::Request& r,
                           std::string& current_password) {
  if (!server::DecodeTextMembers(r.body, kBodyLimit, {{"current_password", &current_password}})) {
    server::WriteJSONError(w, 400, "invalid request body");
    return false;
  }
  // An empty current_password gets its own message; on false the caller returns at once, since the
  // response is already written.
  if (current_password.empty()) {
    server::WriteJSONError(w, 400, "current_password is required");
    return false;
  }
  return true;
}

}  // namespace

server::Handle RegisterHandler(Registrar& registrar) {
  return [&registrar](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string realm_id, email, password;
    if (!server::DecodeTextMembers(
            r.body, kBodyLimit,
            {{"realm_id", &realm_id}, {"email", &email}, {"password", &password}})) {
      return server::WriteJSONError(w, 400, "invalid request body");
    }
    // Only emptiness is checked here; address format and password policy are judged by Register
    // and come back as ErrInvalidEmail or ErrPasswordPolicy, answered with the same generic 400.
    if (realm_id.empty() || email.empty() || password.empty()) {
      return server::WriteJSONError(w, 400, "realm_id, email and password are required");
    }
    Status s = registrar.Register(r.ctx, realm_id, email, password);
    if (Is(s, ErrInvalidEmail) || Is(s, ErrPasswordPolicy)) {
      return server::WriteJSONError(w, 400, "invalid request body");
    }
    if (Is(s, ErrRegistrationDisabled)) {
      return server::WriteJSONError(w, 403, "registration is disabled for this realm");
    }
    // A full hashing queue becomes the overload answer instead of a 500, so the client can retry.
    if (Is(s, ErrHashOverloaded)) return server::WriteOverloaded(w);
    if (!s.ok()) {
      return writeFailure(w, r, s, "Failed to register identity", "failed to register", realm_id);
    }
    // The same answer whether the address was new or taken: nothing to enumerate.
    w.WriteHeader(202);
  };
}

server::Handle MeHandler(Reader& reader) {
  return [&reader](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    // The identity comes from the auth context, so callers read only their own account; any
    // failure, a missing row included, is a logged 500.
    Result<Identity> identity = reader.Get(r.ctx, auth::IdentityID(r.ctx));
    if (!identity) {
      return writeFailure(w, r, identity.status(), "Failed to load identity",
                          "failed to load profile");
    }
    server::WriteJSON(w, 200, toResponse(*identity));
  };
}

server::Handle DeleteMeHandler(SelfEraser& eraser) {
  return [&eraser](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string current_password;
    if (!decodeCurrentPassword(w, r, current_password)) return;
    // EraseSelf checks the password; ErrOwnsRealms becomes 409 so the owner knows to remove the
    // realms first.
    Status s = eraser.EraseSelf(r.ctx, auth::IdentityID(r.ctx), current_password);
    if (Is(s, ErrInvalidCredentials))
      return server::WriteJSONError(w, 403, "current password is incorrect");
    if (Is(s, ErrHashOverloaded)) return server::WriteOverloaded(w);
    if (Is(s, ErrOwnsRealms)) {
      return server::WriteJSONError(w, 409,
                                    "account still owns one or more realms; tear them down first");
    }
    if (!s.ok()) {
      return writeFailure(w, r, s, "Failed to erase account", "failed to erase account");
    }
    w.WriteHeader(204);
  };
}

server::Handle SelfGetProfileHandler(AppProfileReader& profiles) {
  return [&profiles](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    // The realm comes from the API key's app, so users are looked up only within that app's realm;
    // a missing user is a 404, not a 500.
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    Result<Identity> identity = profiles.GetInRealm(r.ctx, realm_id, auth::IdentityID(r.ctx));
    if (Is(identity, ErrNotFound)) return server::WriteJSONError(w, 404, "user not found");
    if (!identity) {
      return writeFailure(w, r, identity.status(), "Failed to read self profile",
                          "failed to read profile", realm_id);
    }
    server::WriteJSON(w, 200, toProfile(*identity));
  };
}

server::Handle SelfSetProfileHandler(AppProfileWriter& profiles) {
  return [&profiles](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string full_name;
    if (!server::DecodeTextMembers(r.body, kBodyLimit, {{"full_name", &full_name}})) {
      return server::WriteJSONError(w, 400, "invalid request body");
    }
    // Surrounding space is trimmed before the check, and the length counts code points, not bytes,
    // so a name of multibyte characters is measured by its characters.
    const std::string_view trimmed = TrimSpace(full_name);
    if (CodePointCount(trimmed) > kMaxFullNameLength) {
      return server::WriteJSONError(w, 400, "full_name must be at most 255 characters");
    }
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    // The trimmed text, not the raw one, is what gets stored.
    Result<Identity> identity =
        profiles.SetFullName(r.ctx, realm_id, auth::IdentityID(r.ctx), trimmed);
    if (Is(identity, ErrNotFound)) return server::WriteJSONError(w, 404, "user not found");
    if (!identity) {
      return writeFailure(w, r, identity.status(), "Failed to set self profile",
                          "failed to update profile", realm_id);
    }
    server::WriteJSON(w, 200, toProfile(*identity));
  };
}

server::Handle SelfChangePasswordHandler(AppPasswordChanger& changer) {
  return [&changer](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string current_password, new_password;
    if (!server::DecodeTextMembers(
            r.body, kBodyLimit,
            {{"current_password", &current_password}, {"new_password", &new_password}})) {
      return server::WriteJSONError(w, 400, "invalid request body");
    }
    if (current_password.empty() || new_password.empty()) {
      return server::WriteJSONError(w, 400, "current_password and new_password are required");
    }
    // Judged before the current password, so a refused new one costs no attempt.
    if (!CheckNewPassword(new_password).ok())
      return server::WriteJSONError(w, 400, "invalid request body");
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    // A refused new password was already answered above, so here a wrong current password is 403,
    // overload and a missing user get their own answers, and anything else is a 500.
    Status s = changer.ChangePassword(r.ctx, realm_id, auth::IdentityID(r.ctx), current_password,
                                      new_password);
    if (Is(s, ErrInvalidCredentials))
      return server::WriteJSONError(w, 403, "current password is incorrect");
    if (Is(s, ErrHashOverloaded)) return server::WriteOverloaded(w);
    if (Is(s, ErrNotFound)) return server::WriteJSONError(w, 404, "user not found");
    if (!s.ok()) {
      return writeFailure(w, r, s, "Failed to change self password", "failed to change password",
                          realm_id);
    }
    w.WriteHeader(204);
  };
}

server::Handle SelfEraseAccountHandler(AppIdentityEraser& eraser) {
  return [&eraser](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string current_password;
    if (!decodeCurrentPassword(w, r, current_password)) return;
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    // The realm again comes from the API key, so an app can only erase users of its own realm.
    Status s = eraser.EraseUser(r.ctx, realm_id, auth::IdentityID(r.ctx), current_password);
    if (Is(s, ErrInvalidCredentials))
      return server::WriteJSONError(w, 403, "current password is incorrect");
    if (Is(s, ErrHashOverloaded)) return server::WriteOverloaded(w);
    if (Is(s, ErrNotFound)) return server::WriteJSONError(w, 404, "user not found");
    if (!s.ok()) {
      // An end user cannot own realms, so ErrOwnsRealms lands here too.
      return writeFailure(w, r, s, "Failed to erase self account", "failed to erase account",
                          realm_id);
    }
    w.WriteHeader(204);
  };
}

}  // namespace velmo::identity
