/*
 * HTTP handlers that let a signed-in caller list its sessions, revoke one, or revoke all but the
 * current one. Each handler takes the identity and the current family from the request context.
 * When the call carries an app's API key, the handler passes that app id to SessionService so the
 * work is limited to that app's sessions. Store failures are logged and answered with a bare 500
 * error.
 */
#include "session/session_api.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "auth/guard_context.hpp"
#include "auth/respond.hpp"
#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/server/url.hpp"
#include "session/session.hpp"

namespace velmo::session {
namespace {

// An absent value becomes JSON null, so the key is present in every session object.
nlohmann::ordered_json optionalText(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

nlohmann::ordered_json sessionJSON(const SessionView& v) {
  // ordered_json keeps the keys in the order written here; created_at is formatted as RFC 3339
  // with nanoseconds.
  return nlohmann::ordered_json{
      {"family_id", v.family_id}, {"user_agent", optionalText(v.user_agent)},
      {"ip", optionalText(v.ip)}, {"created_at", FormatRFC3339Nano(v.created_at)},
      {"current", v.current},
  };
}

}  // namespace

std::optional<std::string> appIDFilter(const server::Request& r) {
  const server::QueryValues query = server::ParseQuery(r.raw_query);
  const std::string_view app_id = query.Get("app_id");
  // A missing app_id parameter and an empty one both mean no filter.
  if (app_id.empty()) return std::nullopt;
  return std::string(app_id);
}

std::optional<std::string> callingApp(const Context& ctx) {
  std::string app_id = auth::APIKeyAppID(ctx);
  // An empty app id from the context is taken as no calling app.
  if (app_id.empty()) return std::nullopt;
  return app_id;
}

server::Handle ListSessionsHandler(const SessionService& sessions) {
  return [&sessions](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    std::optional<std::string> filter = appIDFilter(r);
    // An app sees its own sessions of the user and nothing else: asking for another app's
    // finds none.
    if (std::optional<std::string> app = callingApp(r.ctx)) {
      // Example: app "a" asking for app_id=b gets an empty array without a store call; asking with
      // no filter gets its filter set to "a".
      if (filter && *filter != *app)
        return server::WriteJSON(w, 200, nlohmann::ordered_json::array());
      filter = std::move(app);
    }
    Result<std::vector<SessionView>> list =
        sessions.List(r.ctx, auth::IdentityID(r.ctx), auth::FamilyID(r.ctx), filter);
    if (!list) {
      logs::FromContext(r.ctx).Error("Failed to list sessions", {logs::Err(list.status())});
      return auth::writeBareError(w, 500, "failed to list sessions");
    }
    nlohmann::ordered_json body = nlohmann::ordered_json::array();
    for (const SessionView& v : *list) body.push_back(sessionJSON(v));
    server::WriteJSON(w, 200, body);
  };
}

server::Handle RevokeOtherSessionsHandler(const SessionService& sessions) {
  return [&sessions](server::ResponseWriter& w, server::Request& r, const server::Params&) {
    // The current family and the calling app go along with the identity; success answers 204 with
    // no body.
    if (Status st = sessions.RevokeOthers(r.ctx, auth::IdentityID(r.ctx), auth::FamilyID(r.ctx),
                                          callingApp(r.ctx));
        !st.ok()) {
      logs::FromContext(r.ctx).Error("Failed to revoke other sessions", {logs::Err(st)});
      return auth::writeBareError(w, 500, "failed to revoke sessions");
    }
    w.WriteHeader(204);
  };
}

server::Handle RevokeSessionHandler(const SessionService& sessions) {
  return [&sessions](server::ResponseWriter& w, server::Request& r, const server::Params& params) {
    const std::string family_id(server::ParamByName(params, "familyId"));
    Result<bool> found =
        sessions.Revoke(r.ctx, auth::IdentityID(r.ctx), family_id, callingApp(r.ctx));
    if (!found) {
      logs::FromContext(r.ctx).Error("Failed to revoke session", {logs::Err(found.status())});
      return auth::writeBareError(w, 500, "failed to revoke session");
    }
    // A revoke that reports nothing found becomes 404 rather than 204.
    if (!*found) return auth::writeBareError(w, 404, "session not found");
    // Ending the console's own current session is its log-out: the cookie goes too. An app's
    // caller holds no cookie of ours.
    if (auth::APIKeyAppID(r.ctx).empty() && family_id == auth::FamilyID(r.ctx))
      clearRefreshCookie(w);
    w.WriteHeader(204);
  };
}

}  // namespace velmo::session
