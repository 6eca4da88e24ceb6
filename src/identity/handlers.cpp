#include "identity/handlers.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "auth/guard_context.hpp"
#include "base/json.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::identity {
namespace {

// Content-Type application/json, `status`, then `value` as compact JSON and a line feed.
void writeJSON(server::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  server::WriteJSON(w, status, value);
}

void writeError(server::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, nlohmann::ordered_json{{"error", message}});
}

// identityResponse: what the console sees of its own account. The password hash never leaves.
nlohmann::ordered_json toResponse(const Identity& i) {
  return nlohmann::ordered_json{
      {"id", i.ID},
      {"realm_id", i.RealmID},
      {"email", i.Email},
      {"email_verified", i.EmailVerified},
  };
}

}  // namespace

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

}  // namespace velmo::identity
