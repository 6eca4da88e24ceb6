// Sessions as their owner sees them: the refresh-token families of one identity, listed with
// what was recorded at sign-in, and ended one at a time, all but the current one, or all at once
// (after a password change or reset). Ending a family stops its refresh tokens; access tokens
// already issued for it stay valid until they expire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::session {

// One family as the list query returns it, represented by its oldest remaining token.
struct Session {
  std::string family_id;
  std::optional<std::string> user_agent;  // User-Agent recorded at sign-in
  std::optional<std::string> ip;          // client address recorded at sign-in
  TimePoint created_at{};                 // creation of the oldest remaining token
};

// One element of the session list answer.
struct SessionView {
  std::string family_id;
  std::optional<std::string> user_agent;
  std::optional<std::string> ip;
  TimePoint created_at{};
  bool current = false;  // the family of the access token used for the request
};

// The refresh_tokens table seen as sessions. Every operation is scoped to one identity, so a
// family id of another identity matches nothing. Database errors are returned unchanged.
// Implementations are safe for concurrent use.
class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // The families of the identity whose end lies after the database's current time, newest
  // first; only those bound to `app_id` when it is given. An app id the database cannot read
  // as a UUID is a database error.
  virtual Result<std::vector<Session>> ListByIdentity(const Context& ctx,
                                                      const std::string& identity_id,
                                                      const std::optional<std::string>& app_id) = 0;
  // Deletes the family's rows if it belongs to the identity (and, when `app_id` is given, is
  // bound to that app); returns the number deleted.
  virtual Result<int64_t> DeleteByFamily(const Context& ctx, const std::string& identity_id,
                                         const std::string& family_id,
                                         const std::optional<std::string>& app_id) = 0;
  // Deletes every family of the identity except `keep_family_id`; only those bound to `app_id`
  // when it is given.
  virtual Status DeleteOthers(const Context& ctx, const std::string& identity_id,
                              const std::string& keep_family_id,
                              const std::optional<std::string>& app_id) = 0;
  // Deletes every family of the identity.
  virtual Status DeleteAllByIdentity(const Context& ctx, const std::string& identity_id) = 0;
};

// Ending every session of an identity, as the console's administration needs it.
class SessionRevoker {
 public:
  virtual ~SessionRevoker() = default;
  // Ends every session of the identity, in every app. Safe to call from many threads.
  virtual Status RevokeAllForIdentity(const Context& ctx, const std::string& identity_id) const = 0;
};

// The session rules over a SessionStore. Holds no mutable state; safe to call from many threads.
class SessionService final : public SessionRevoker {
 public:
  // `store` must outlive the service.
  explicit SessionService(SessionStore& store) : store_(store) {}

  // The identity's sessions (only those of `app_id` when given), newest first; `Current` is set
  // where the family id equals `current_family_id` exactly. Fails with the store's error.
  Result<std::vector<SessionView>> List(const Context& ctx, const std::string& identity_id,
                                        const std::string& current_family_id,
                                        const std::optional<std::string>& app_id) const;

  // Ends one session of the identity; with `app_id`, only a session of that app. Returns false
  // when there was none to end: `family_id` is not a UUID (the store is not asked), names another
  // identity's family (or another app's), or is already gone. Fails with the store's error.
  Result<bool> Revoke(const Context& ctx, const std::string& identity_id,
                      const std::string& family_id, const std::optional<std::string>& app_id) const;

  // Ends every session of the identity but `current_family_id`: console and app sessions alike,
  // or, with `app_id`, only the sessions of that app.
  Status RevokeOthers(const Context& ctx, const std::string& identity_id,
                      const std::string& current_family_id,
                      const std::optional<std::string>& app_id) const;

  // Ends every session of the identity.
  Status RevokeAllForIdentity(const Context& ctx, const std::string& identity_id) const override;

 private:
  SessionStore& store_;
};

}  // namespace velmo::session
