/*
 * Serves the userinfo endpoint. It takes the Bearer token from the Authorization header and reads
 * its audience unverified. It refuses the console audience, then verifies the token against that
 * audience, requires the "openid" scope, loads the identity, and writes claims chosen by scope.
 * Refusals go through challenge. An identity store failure other than not-found is logged and
 * answered with a 500.
 */
#include "oauth/userinfo.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "identity/errors.hpp"
#include "oauth/authorize.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/url.hpp"

namespace velmo::oauth {
namespace {

// The trailing space makes the prefix check also require the separator.
constexpr std::string_view kBearerScheme = "Bearer ";

// A 401 or 403 with the challenge; `error` empty for a request that carried no token at all.
void challenge(server::ResponseWriter& w, int status, std::string_view error) {
  std::string value = "Bearer";
  if (!error.empty()) {
    value += " error=\"";
    value += error;
    value += '"';
  }
  w.Header().Set("WWW-Authenticate", value);
  server::WriteJSON(
      w, status,
      error.empty() ? nlohmann::ordered_json::object() : nlohmann::ordered_json{{"error", error}});
}

}  // namespace

// Takes the text between the first two dots, base64url-decodes it, and parses it as a JSON object.
// A token with fewer than two dots, undecodable text, a non-object, or a non-string "aud" all
// yield empty.
std::string unverifiedAudience(std::string_view token) {
  const size_t a = token.find('.');
  const size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos) return {};
  std::optional<std::string> payload = Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return {};
  nlohmann::json claims;
  if (!json::Parse(*payload, claims) || !claims.is_object()) return {};
  const auto aud = claims.find("aud");
  if (aud == claims.end() || !aud->is_string()) return {};
  return aud->get<std::string>();
}

server::Handle UserInfoHandler(const token::Verifier& verifier, identity::Reader& identities,
                               std::string console_audience) {
  return [&verifier, &identities, console = std::move(console_audience)](
             server::ResponseWriter& w, server::Request& r, const server::Params&) {
    const std::string_view header = r.headers.Get("Authorization");
    // The scheme is compared case-insensitively. A missing or shorter header gets a challenge with
    // no error.
    if (header.size() < kBearerScheme.size() ||
        !server::EqualFold(header.substr(0, kBearerScheme.size()), kBearerScheme)) {
      return challenge(w, 401, "");
    }
    const std::string_view token = header.substr(kBearerScheme.size());
    // Only tokens issued to an app speak for a user to that app.
    const std::string audience = unverifiedAudience(token);
    // Refused before Verify is called, so a console token is never verified here.
    if (audience.empty() || audience == console) return challenge(w, 401, "invalid_token");
    Result<token::Claims> claims = verifier.Verify(token, audience);
    if (!claims) return challenge(w, 401, "invalid_token");
    if (!hasScope(claims->scope, "openid")) return challenge(w, 403, "insufficient_scope");
    Result<identity::Identity> who = identities.Get(r.ctx, claims->subject);
    if (!who) {
      // An unknown subject looks like a bad token; any other failure is a server error.
      if (!Is(who, identity::ErrNotFound)) {
        logs::FromContext(r.ctx).Error("Failed to read identity for userinfo",
                                       {logs::Err(who.status())});
        return server::WriteJSONError(w, 500, "server_error");
      }
      return challenge(w, 401, "invalid_token");
    }
    if (who->disabled) return challenge(w, 401, "invalid_token");
    nlohmann::ordered_json body{{"sub", who->id}};
    if (hasScope(claims->scope, "email")) {
      body["email"] = who->email;
      body["email_verified"] = who->email_verified;
    }
    // "name" is included only with the "profile" scope and only when the name is non-empty.
    if (hasScope(claims->scope, "profile") && !who->full_name.empty()) {
      body["name"] = who->full_name;
    }
    w.Header().Set("Cache-Control", "no-store");
    server::WriteJSON(w, 200, body);
  };
}

}  // namespace velmo::oauth
