#include "identity/handlers.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "auth/guard_context.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::identity {
namespace {

using ojson = nlohmann::ordered_json;

// Content-Type application/json, `status`, then `value` as compact JSON and a line feed.
void writeJSON(server::ResponseWriter& w, int status, const ojson& value) {
  server::WriteJSON(w, status, value);
}

void writeError(server::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ojson{{"error", message}});
}

// identityResponse: what the console sees of its own account. The password hash never leaves.
ojson toResponse(const Identity& i) {
  return ojson{
      {"id", i.ID},
      {"realm_id", i.RealmID},
      {"email", i.Email},
      {"email_verified", i.EmailVerified},
  };
}

// profileResponse: what an app sees of its signed-in end user.
ojson toProfile(const Identity& i) {
  return ojson{
      {"user_id", i.ID},
      {"email", i.Email},
      {"email_verified", i.EmailVerified},
      {"full_name", i.FullName},
  };
}

// The code point that starts at `s[i]` and its length in bytes. The JSON parser has already
// refused malformed UTF-8, so only well-formed sequences arrive here.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t r = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {r, len};
}

// Unicode white space: the ASCII blanks and controls, NEL, no-break space and the Z-category
// spaces and separators.
bool isSpace(char32_t r) {
  constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                  0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (r >= 0x2000 && r <= 0x200A) return true;
  return std::find(std::begin(kSpaces), std::end(kSpaces), r) != std::end(kSpaces);
}

// `s` without white space at either end.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto [r, len] = decodeRune(s, 0);
    if (!isSpace(r)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!isSpace(decodeRune(s, start).first)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The number of code points in well-formed UTF-8: every byte that does not continue a sequence.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

logs::Field realmField(std::string_view realm_id) { return {"realm_id", realm_id}; }

}  // namespace

server::Handle Register(Registrar& registrar) {
  return [&registrar](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string realm_id, email, password;
    if (!server::DecodeTextMembers(
            r.body, kBodyLimit,
            {{"realm_id", &realm_id}, {"email", &email}, {"password", &password}})) {
      return writeError(w, 400, "invalid request body");
    }
    if (realm_id.empty() || email.empty() || password.empty()) {
      return writeError(w, 400, "realm_id, email and password are required");
    }
    Status s = registrar.Register(r.ctx, realm_id, email, password);
    if (Is(s, ErrRegistrationDisabled)) {
      return writeError(w, 403, "registration is disabled for this realm");
    }
    if (Is(s, ErrHashOverloaded)) {
      w.Header().Set("Retry-After", "1");
      return writeError(w, 503, "service overloaded");
    }
    if (!s.ok()) {
      logs::FromContext(r.ctx).Error("Failed to register identity",
                                     {logs::Err(s), realmField(realm_id)});
      return writeError(w, 500, "failed to register");
    }
    // The same answer whether the address was new or taken: nothing to enumerate.
    w.WriteHeader(202);
  };
}

server::Handle Me(Reader& reader) {
  return [&reader](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    Result<Identity> identity = reader.Get(r.ctx, auth::IdentityID(r.ctx));
    if (!identity) {
      logs::FromContext(r.ctx).Error("Failed to load identity", {logs::Err(identity.status())});
      return writeError(w, 500, "failed to load profile");
    }
    writeJSON(w, 200, toResponse(*identity));
  };
}

server::Handle DeleteMe(SelfEraser& eraser) {
  return [&eraser](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string current_password;
    if (!server::DecodeTextMembers(r.body, kBodyLimit, {{"current_password", &current_password}})) {
      return writeError(w, 400, "invalid request body");
    }
    if (current_password.empty()) return writeError(w, 400, "current_password is required");
    Status s = eraser.EraseSelf(r.ctx, auth::IdentityID(r.ctx), current_password);
    if (Is(s, ErrInvalidCredentials)) return writeError(w, 403, "current password is incorrect");
    if (Is(s, ErrOwnsRealms)) {
      return writeError(w, 409, "account still owns one or more realms; tear them down first");
    }
    if (!s.ok()) {
      logs::FromContext(r.ctx).Error("Failed to erase account", {logs::Err(s)});
      return writeError(w, 500, "failed to erase account");
    }
    w.WriteHeader(204);
  };
}

server::Handle SelfGetProfile(AppProfileReader& profiles) {
  return [&profiles](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    Result<Identity> identity = profiles.GetInRealm(r.ctx, realm_id, auth::IdentityID(r.ctx));
    if (Is(identity, ErrNotFound)) return writeError(w, 404, "user not found");
    if (!identity) {
      logs::FromContext(r.ctx).Error("Failed to read self profile",
                                     {logs::Err(identity.status()), realmField(realm_id)});
      return writeError(w, 500, "failed to read profile");
    }
    writeJSON(w, 200, toProfile(*identity));
  };
}

server::Handle SelfSetProfile(AppProfileWriter& profiles) {
  return [&profiles](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string full_name;
    if (!server::DecodeTextMembers(r.body, kBodyLimit, {{"full_name", &full_name}})) {
      return writeError(w, 400, "invalid request body");
    }
    const std::string_view trimmed = trimSpace(full_name);
    if (codePoints(trimmed) > kMaxFullNameLength) {
      return writeError(w, 400, "full_name must be at most 255 characters");
    }
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    Result<Identity> identity =
        profiles.SetFullName(r.ctx, realm_id, auth::IdentityID(r.ctx), trimmed);
    if (Is(identity, ErrNotFound)) return writeError(w, 404, "user not found");
    if (!identity) {
      logs::FromContext(r.ctx).Error("Failed to set self profile",
                                     {logs::Err(identity.status()), realmField(realm_id)});
      return writeError(w, 500, "failed to update profile");
    }
    writeJSON(w, 200, toProfile(*identity));
  };
}

server::Handle SelfChangePassword(AppPasswordChanger& changer) {
  return [&changer](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string current_password, new_password;
    if (!server::DecodeTextMembers(
            r.body, kBodyLimit,
            {{"current_password", &current_password}, {"new_password", &new_password}})) {
      return writeError(w, 400, "invalid request body");
    }
    if (current_password.empty() || new_password.empty()) {
      return writeError(w, 400, "current_password and new_password are required");
    }
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    Status s = changer.ChangePassword(r.ctx, realm_id, auth::IdentityID(r.ctx), current_password,
                                      new_password);
    if (Is(s, ErrInvalidCredentials)) return writeError(w, 403, "current password is incorrect");
    if (Is(s, ErrNotFound)) return writeError(w, 404, "user not found");
    if (!s.ok()) {
      logs::FromContext(r.ctx).Error("Failed to change self password",
                                     {logs::Err(s), realmField(realm_id)});
      return writeError(w, 500, "failed to change password");
    }
    w.WriteHeader(204);
  };
}

server::Handle SelfEraseAccount(AppIdentityEraser& eraser) {
  return [&eraser](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::string current_password;
    if (!server::DecodeTextMembers(r.body, kBodyLimit, {{"current_password", &current_password}})) {
      return writeError(w, 400, "invalid request body");
    }
    if (current_password.empty()) return writeError(w, 400, "current_password is required");
    const std::string realm_id = auth::APIKeyAppRealmID(r.ctx);
    Status s = eraser.EraseUser(r.ctx, realm_id, auth::IdentityID(r.ctx), current_password);
    if (Is(s, ErrInvalidCredentials)) return writeError(w, 403, "current password is incorrect");
    if (Is(s, ErrNotFound)) return writeError(w, 404, "user not found");
    if (!s.ok()) {
      // An end user cannot own realms, so ErrOwnsRealms lands here too.
      logs::FromContext(r.ctx).Error("Failed to erase self account",
                                     {logs::Err(s), realmField(realm_id)});
      return writeError(w, 500, "failed to erase account");
    }
    w.WriteHeader(204);
  };
}

}  // namespace velmo::identity
