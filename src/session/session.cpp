/*
 * Implements refresh-token sessions. startSession stores a new family's first token.
 * RefreshService::refresh spends a presented token inside one store transaction: it checks the app
 * binding, the identity's state, the family's end, the token's end and any reuse, then marks the
 * token used, inserts a successor and signs a new access token. AppSessionIssuer signs an access
 * token for a fresh family id and then stores that family's first token through startSession. A
 * token's end is always capped at its family's end, which is set when the family starts and copied
 * to each successor.
 */
#include "session/session.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "base/encoding.hpp"
#include "base/ticker.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/security.hpp"
#include "servicekit/server/client_address.hpp"
#include "servicekit/server/cookie.hpp"

namespace velmo::session {
namespace {

std::chrono::nanoseconds nanos(const config::Duration& d) { return d.value(); }

// The earlier of now + ttl and the family's end: no token outlives its family.
TimePoint cappedExpiry(TimePoint now, std::chrono::nanoseconds ttl, TimePoint family_end) {
  const TimePoint end = now + std::chrono::duration_cast<TimePoint::duration>(ttl);
  // Example: now 10:00, ttl 24h, family end 22:00 the same day gives 22:00, so a token minted late
  // in a family's life gets a shorter life.
  return end < family_end ? end : family_end;
}

std::optional<std::string> nonEmpty(std::string_view s) {
  // An empty header or client address is stored as absent rather than as empty text.
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

void setRefreshCookie(server::ResponseWriter& w, std::string_view plaintext, TimePoint expiry) {
  std::string v;
  v.append(kRefreshCookieName).append("=").append(plaintext);
  v.append("; Path=").append(kRefreshCookiePath);
  // Expires is the token's own end, so the browser drops the cookie once refresh would reject it
  // anyway.
  v.append("; Expires=").append(server::FormatHTTPDate(expiry));
  v.append("; HttpOnly; Secure; SameSite=Strict");
  w.Header().Add("Set-Cookie", v);
}

void clearRefreshCookie(server::ResponseWriter& w) {
  std::string v;
  // The name and path must match the cookie set earlier, or the browser keeps the original;
  // Max-Age=0 makes it expire at once.
  v.append(kRefreshCookieName).append("=; Path=").append(kRefreshCookiePath);
  v.append("; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  w.Header().Add("Set-Cookie", v);
}

Result<StartedSession> startSession(const Context& ctx, RefreshTokenStore& store, const Config& cfg,
                                    const Clock& clock, const std::string& identity_id,
                                    const std::string& family_id,
                                    const std::optional<std::string>& app_id,
                                    const server::Request& r, std::string_view scope) {
  // The token is generated before anything else, so a generation failure leaves no row behind.
  VELMO_ASSIGN_OR_RETURN(NewToken tok, newRefreshToken());
  const TimePoint now = clock.Now();
  RefreshToken row;
  row.family_id = family_id;
  row.identity_id = identity_id;
  row.app_id = app_id;
  row.token_hash = tok.hash;
  row.scope = std::string(scope);
  row.user_agent = nonEmpty(r.headers.Get("User-Agent"));
  row.ip = nonEmpty(server::ClientAddress(r, cfg.trusted_proxy_hops));
  // The family's end is fixed here and copied to every successor. Example: a 30-day family age and
  // a 7-day token expiry give a first token ending now+7d inside a family ending now+30d.
  row.family_expires_at =
      now + std::chrono::duration_cast<TimePoint::duration>(nanos(cfg.refresh_family_max_age));
  row.expires_at = cappedExpiry(now, nanos(cfg.refresh_token_expiry), row.family_expires_at);
  // Only the hash is stored; the plaintext reaches the caller only after Create succeeds.
  VELMO_RETURN_IF_ERROR(store.Create(ctx, row));
  return StartedSession{std::move(tok.plaintext), row.expires_at};
}

Result<std::string> issueAccessToken(const token::TokenIssuer& signer, const Config& cfg,
                                     const std::string& identity_id, const std::string& family_id) {
  // The console token's audience is the console audience and its last claim field, which refresh
  // fills with the row's scope, is left empty.
  return signer.Issue(token::Claims{identity_id, cfg.console_audience, family_id, "", ""},
                      nanos(cfg.access_expiry));
}

RefreshService::RefreshService(RefreshTokenStore& store, const token::TokenIssuer& signer,
                               Config cfg, const Clock& clock)
    : store_(store), signer_(signer), cfg_(std::move(cfg)), clock_(clock) {}

Result<RefreshResult> RefreshService::Refresh(const Context& ctx,
                                              const std::string& plaintext) const {
  // With no expected app, only rows bound to no app pass the binding check.
  return refresh(ctx, plaintext, std::nullopt);
}

Result<RefreshResult> RefreshService::refresh(
    const Context& ctx, const std::string& plaintext,
    const std::optional<std::string>& expected_app) const {
  RefreshResult result;
  // The store finds the row by the hash of the plaintext and hands it to the callback, or nullopt
  // when none matches; result is filled only on the path that returns OkStatus.
  const Status st = store_.Transact(
      ctx, hashRefreshToken(plaintext),
      [&](RefreshTx& tx, const std::optional<RefreshToken>& row) -> Status {
        // The time is read inside the transaction, so every check compares against the same
        // instant.
        const TimePoint now = clock_.Now();
        if (!row) return ErrRefreshRejected;
        // A console token never serves an app, and an app's token serves only that app.
        if (row->app_id != expected_app) return ErrRefreshRejected;
        // A disabled identity gets no new token, and a console token is renewed only for an
        // identity that is still a console account.
        if (row->identity_disabled || (!row->app_id && !row->console_account)) {
          return ErrRefreshRejected;
        }
        // A family past its end is deleted as a whole before the rejection, not just the presented
        // token.
        if (now > row->family_expires_at) {
          VELMO_RETURN_IF_ERROR(tx.DeleteFamily(ctx, row->family_id));
          return ErrRefreshRejected;
        }
        // A token past its own end in a live family is rejected without deleting anything.
        if (now > row->expires_at) return ErrRefreshRejected;
        // Reuse is measured from the first use. Example: grace 30s and first use at 10:00:00;
        // presenting it at 10:00:20 still yields another successor, so the family can hold two
        // live tokens; at 10:00:45 the whole family is deleted.
        if (row->used_at && now - *row->used_at > nanos(cfg_.refresh_grace_window)) {
          // A spent token presented again: someone else may hold the family, so end it.
          VELMO_RETURN_IF_ERROR(tx.DeleteFamily(ctx, row->family_id));
          metrics::RefreshReuseDetected().Inc();
          return ErrRefreshRejected;
        }

        const TimePoint end =
            cappedExpiry(now, nanos(cfg_.refresh_token_expiry), row->family_expires_at);
        // The new token and the access token are made before any write, so a signing failure
        // returns before MarkUsed or Insert run.
        VELMO_ASSIGN_OR_RETURN(NewToken tok, newRefreshToken());
        // An app-bound family's access token is addressed to that app; a console family's to the
        // console audience.
        const std::string audience = row->app_id ? *row->app_id : cfg_.console_audience;
        Result<std::string> access =
            signer_.Issue(token::Claims{row->identity_id, audience, row->family_id, "", row->scope},
                          nanos(cfg_.access_expiry));
        if (!access) return access.status();
        // Inside the grace window a token keeps the time of its first use, so the window is
        // never stretched by presenting it again.
        if (!row->used_at) {
          VELMO_RETURN_IF_ERROR(tx.MarkUsed(ctx, row->id, now));
        }
        // The successor inherits family, identity, binding, client details, family end and scope;
        // only its hash and end are new.
        RefreshToken next;
        next.family_id = row->family_id;
        next.identity_id = row->identity_id;
        next.app_id = row->app_id;
        next.token_hash = tok.hash;
        next.user_agent = row->user_agent;
        next.ip = row->ip;
        next.expires_at = end;
        next.family_expires_at = row->family_expires_at;
        next.scope = row->scope;
        VELMO_RETURN_IF_ERROR(tx.Insert(ctx, next));

        result.access_token = std::move(*access);
        result.cookie_plaintext = std::move(tok.plaintext);
        result.cookie_expiry = end;
        return OkStatus();
      });
  if (!st.ok()) return st;
  return result;
}

AppSessionIssuer::AppSessionIssuer(RefreshTokenStore& store, const token::TokenIssuer& signer,
                                   Config cfg, const Clock& clock)
    : store_(store), signer_(signer), cfg_(std::move(cfg)), clock_(clock) {}

Result<AppSessionIssuer::AppSession> AppSessionIssuer::IssueAppSession(
    const Context& ctx, const std::string& identity_id, const std::string& app_id,
    const std::string& scope, const server::Request& r) const {
  // Each app session starts a new family, and the access token carries the same family id as the
  // stored rows.
  const std::string family_id = NewUUID();
  VELMO_ASSIGN_OR_RETURN(std::string access,
                         signer_.Issue(token::Claims{identity_id, app_id, family_id, "", scope},
                                       nanos(cfg_.access_expiry)));
  VELMO_ASSIGN_OR_RETURN(
      StartedSession session,
      startSession(ctx, store_, cfg_, clock_, identity_id, family_id, app_id, r, scope));
  // The refresh token's end is dropped here; AppSession carries only the two strings.
  return AppSession{std::move(access), std::move(session.plaintext)};
}

void runRefreshTokenCleanup(const Context& ctx, ExpiredTokenDeleter& deleter, const Clock& clock,
                            std::chrono::nanoseconds interval) {
  RunEvery(ctx, interval, [&] {
    // The current time is passed as the cutoff for what counts as expired.
    Result<int64_t> n = deleter.DeleteExpired(ctx, clock.Now());
    if (!n)
      logs::Process().Error("Failed to clean up expired refresh tokens", {logs::Err(n.status())});
  });
}

std::unique_ptr<BackgroundJob> StartRefreshTokenCleanup(const Context& ctx,
                                                        ExpiredTokenDeleter& deleter,
                                                        std::chrono::nanoseconds interval) {
  // deleter is captured by reference and interval by value. The SystemClock temporary stays alive
  // for the whole loop, because runRefreshTokenCleanup returns only when the job's context ends.
  return std::make_unique<BackgroundJob>(ctx, 1, [&deleter, interval](const Context& job) {
    runRefreshTokenCleanup(job, deleter, SystemClock(), interval);
  });
}

}  // namespace velmo::session
