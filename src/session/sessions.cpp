/*
 * Applies the session rules over a SessionStore. List copies each stored family into a view and
 * marks the caller's own family. Revoke answers false for a non-UUID id without asking the store,
 * and also for a zero delete count. The two bulk revocations go straight to the store.
 */
#include "session/sessions.hpp"

#include <utility>

#include "base/encoding.hpp"

namespace velmo::session {

Result<std::vector<SessionView>> SessionService::List(
    const Context& ctx, const std::string& identity_id, const std::string& current_family_id,
    const std::optional<std::string>& app_id) const {
  VELMO_ASSIGN_OR_RETURN(std::vector<Session> sessions,
                         store_.ListByIdentity(ctx, identity_id, app_id));
  std::vector<SessionView> views;
  views.reserve(sessions.size());
  for (Session& s : sessions) {
    // Computed before family_id is moved out on the next line; after the move the comparison would
    // see a moved-from string.
    const bool current = s.family_id == current_family_id;
    views.push_back(SessionView{std::move(s.family_id), std::move(s.user_agent), std::move(s.ip),
                                s.created_at, current});
  }
  return views;
}

Result<bool> SessionService::Revoke(const Context& ctx, const std::string& identity_id,
                                    const std::string& family_id,
                                    const std::optional<std::string>& app_id) const {
  // The column is a uuid: anything else could only end in a database error, so it is simply
  // not a session.
  if (!IsUUID(family_id)) return false;
  VELMO_ASSIGN_OR_RETURN(int64_t deleted,
                         store_.DeleteByFamily(ctx, identity_id, family_id, app_id));
  // Zero rows means the family belongs to another identity or app, or is already gone.
  return deleted > 0;
}

Status SessionService::RevokeOthers(const Context& ctx, const std::string& identity_id,
                                    const std::string& current_family_id,
                                    const std::optional<std::string>& app_id) const {
  // Store errors come back unchanged, as they do in RevokeAllForIdentity.
  return store_.DeleteOthers(ctx, identity_id, current_family_id, app_id);
}

Status SessionService::RevokeAllForIdentity(const Context& ctx,
                                            const std::string& identity_id) const {
  return store_.DeleteAllByIdentity(ctx, identity_id);
}

}  // namespace velmo::session
