// Sessions as refresh-token families: starting one at sign-in, rotating its token on refresh,
// the console access token, the refresh cookie, the client-address rule, and the periodic
// clean-up of expired rows.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "servicekit/server/http.hpp"
#include "session/refresh.hpp"
#include "session/session_config.hpp"
#include "token/signer.hpp"

namespace velmo::session {

// The name and path of the console's refresh cookie.
inline constexpr std::string_view kRefreshCookieName = "refresh_token";
inline constexpr std::string_view kRefreshCookiePath = "/api/v1/refresh";

// Adds the Set-Cookie header that hands the console its refresh token:
//   refresh_token=<plaintext>; Path=/api/v1/refresh; Expires=<HTTP date>; HttpOnly; Secure;
//   SameSite=Strict
void setRefreshCookie(server::ResponseWriter& w, std::string_view plaintext, TimePoint expiry);
// Adds the Set-Cookie header that removes the refresh cookie at once.
void clearRefreshCookie(server::ResponseWriter& w);

// What a successful rotation hands back.
struct RefreshResult {
  std::string access_token;
  std::string cookie_plaintext;  // the successor's plaintext
  TimePoint cookie_expiry{};     // the successor's end
};

// A session's refresh token as handed to the client.
struct StartedSession {
  std::string plaintext;
  TimePoint expires_at{};
};

// Stores the first token of a new family (chosen by the caller) for `identity_id`, bound to
// `app_id` or, when absent, to the console, granting `scope` to every token of the family.
// Records the request's User-Agent and client address. Returns the plaintext and its end, or the
// store's error.
Result<StartedSession> startSession(const Context& ctx, RefreshTokenStore& store, const Config& cfg,
                                    const Clock& clock, const std::string& identity_id,
                                    const std::string& family_id,
                                    const std::optional<std::string>& app_id,
                                    const server::Request& r, std::string_view scope = {});

// A console access token for the identity and family; the signer's error on failure.
Result<std::string> issueAccessToken(const token::TokenIssuer& signer, const Config& cfg,
                                     const std::string& identity_id, const std::string& family_id);

// The refresh_token grant of an app client, as the token endpoint needs it.
class AppRotations {
 public:
  virtual ~AppRotations() = default;
  // Spends `refresh_token` of a family bound to `app_id` and returns the successor with a new
  // access token. Fails with ErrRefreshRejected when the token gives no new session; any other
  // error is internal. Safe to call from many threads.
  virtual Result<RefreshResult> Rotate(const Context& ctx, const std::string& refresh_token,
                                       const std::string& app_id) = 0;
};

// Rotates refresh tokens. Holds no mutable state; safe to call from many threads.
class RefreshService final : public AppRotations {
 public:
  RefreshService(RefreshTokenStore& store, const token::TokenIssuer& signer, Config cfg,
                 const Clock& clock = SystemClock());

  // The console rotation: the family must be bound to no app and its identity must be a console
  // account (of a realm without owner). Fails with ErrRefreshRejected when the token gives no new
  // session (also when its identity is disabled); any other error is internal (and whatever was
  // written before it stays committed).
  Result<RefreshResult> Refresh(const Context& ctx, const std::string& plaintext) const;

  // The rotation with the app the family must be bound to (none: the console). The new access
  // token's audience is that app id, or the console audience.
  Result<RefreshResult> refresh(const Context& ctx, const std::string& plaintext,
                                const std::optional<std::string>& expected_app) const;

  // The app rotation: refresh() bound to `app_id`.
  Result<RefreshResult> Rotate(const Context& ctx, const std::string& refresh_token,
                               const std::string& app_id) override {
    return refresh(ctx, refresh_token, app_id);
  }

 private:
  RefreshTokenStore& store_;
  const token::TokenIssuer& signer_;
  const Config cfg_;
  const Clock& clock_;
};

// Starting app sessions, as the code exchange needs it.
class AppSessions {
 public:
  virtual ~AppSessions() = default;

  struct AppSession {
    std::string access_token;
    std::string refresh_token;
  };
  // Starts a new family for `identity_id` bound to `app_id` and granting `scope`
  // (space-separated, may be empty), recording the request's user agent and client address, and
  // returns an access token whose audience is the app id and whose "scope" is `scope` together
  // with the family's first refresh token. Any failure is internal; signing fails before anything
  // is stored. Safe to call from many threads.
  virtual Result<AppSession> IssueAppSession(const Context& ctx, const std::string& identity_id,
                                             const std::string& app_id, const std::string& scope,
                                             const server::Request& r) const = 0;
};

// Starts app sessions after a successful code exchange. Holds no mutable state.
class AppSessionIssuer final : public AppSessions {
 public:
  AppSessionIssuer(RefreshTokenStore& store, const token::TokenIssuer& signer, Config cfg,
                   const Clock& clock = SystemClock());

  Result<AppSession> IssueAppSession(const Context& ctx, const std::string& identity_id,
                                     const std::string& app_id, const std::string& scope,
                                     const server::Request& r) const override;

 private:
  RefreshTokenStore& store_;
  const token::TokenIssuer& signer_;
  const Config cfg_;
  const Clock& clock_;
};

// Starts the background task that deletes expired refresh tokens every `interval` (the first
// time `interval` from now) until `ctx` is cancelled or the returned handle is stopped, and
// returns at once. `deleter` must outlive the handle.
std::unique_ptr<BackgroundJob> StartRefreshTokenCleanup(const Context& ctx,
                                                        ExpiredTokenDeleter& deleter,
                                                        std::chrono::nanoseconds interval);

// The clean-up loop itself: runs on the calling thread every `interval` until `ctx` is
// cancelled. Failures are logged and the loop carries on.
void runRefreshTokenCleanup(const Context& ctx, ExpiredTokenDeleter& deleter, const Clock& clock,
                            std::chrono::nanoseconds interval);

}  // namespace velmo::session
