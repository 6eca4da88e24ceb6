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
  return end < family_end ? end : family_end;
}

std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

void setRefreshCookie(server::ResponseWriter& w, std::string_view plaintext, TimePoint expiry) {
  std::string v;
  v.append(kRefreshCookieName).append("=").append(plaintext);
  v.append("; Path=").append(kRefreshCookiePath);
  v.append("; Expires=").append(server::FormatHTTPDate(expiry));
  v.append("; HttpOnly; Secure; SameSite=Strict");
  w.Header().Add("Set-Cookie", v);
}

void clearRefreshCookie(server::ResponseWriter& w) {
  std::string v;
  v.append(kRefreshCookieName).append("=; Path=").append(kRefreshCookiePath);
  v.append("; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  w.Header().Add("Set-Cookie", v);
}


Result<StartedSession> startSession(const Context& ctx, RefreshTokenStore& store, const Config& cfg,
                                    const Clock& clock, const std::string& identity_id,
                                    const std::string& family_id,
                                    const std::optional<std::string>& app_id,
                                    const server::Request& r, std::string_view scope) {
  Result<NewToken> tok = newRefreshToken();
  if (!tok) return tok.status();
  const TimePoint now = clock.Now();
  RefreshToken row;
  row.FamilyID = family_id;
  row.IdentityID = identity_id;
  row.AppID = app_id;
  row.TokenHash = tok->hash;
  row.Scope = std::string(scope);
  row.UserAgent = nonEmpty(r.headers.Get("User-Agent"));
  row.IP = nonEmpty(server::ClientAddress(r, cfg.TrustedProxyHops));
  row.FamilyExpiresAt =
      now + std::chrono::duration_cast<TimePoint::duration>(nanos(cfg.RefreshFamilyMaxAge));
  row.ExpiresAt = cappedExpiry(now, nanos(cfg.RefreshTokenExpiry), row.FamilyExpiresAt);
  if (Status st = store.Create(ctx, row); !st.ok()) return st;
  return StartedSession{std::move(tok->plaintext), row.ExpiresAt};
}

Result<std::string> issueAccessToken(const token::TokenIssuer& signer, const Config& cfg,
                                     const std::string& identity_id, const std::string& family_id) {
  return signer.Issue(token::Claims{identity_id, cfg.ConsoleAudience, family_id, "", ""},
                      nanos(cfg.AccessExpiry));
}

RefreshService::RefreshService(RefreshTokenStore& store, const token::TokenIssuer& signer,
                               Config cfg, const Clock& clock)
    : store_(store), signer_(signer), cfg_(std::move(cfg)), clock_(clock) {}

Result<RefreshResult> RefreshService::Refresh(const Context& ctx,
                                              const std::string& plaintext) const {
  return refresh(ctx, plaintext, std::nullopt);
}

Result<RefreshResult> RefreshService::refresh(
    const Context& ctx, const std::string& plaintext,
    const std::optional<std::string>& expected_app) const {
  RefreshResult result;
  const Status st = store_.Transact(
      ctx, hashRefreshToken(plaintext),
      [&](RefreshTx& tx, const std::optional<RefreshToken>& row) -> Status {
        const TimePoint now = clock_.Now();
        if (!row) return ErrRefreshRejected;
        // A console token never serves an app, and an app's token serves only that app.
        if (row->AppID != expected_app) return ErrRefreshRejected;
        // A disabled identity gets no new token, and a console token is renewed only for an
        // identity that is still a console account.
        if (row->IdentityDisabled || (!row->AppID && !row->ConsoleAccount)) {
          return ErrRefreshRejected;
        }
        if (now > row->FamilyExpiresAt) {
          if (Status d = tx.DeleteFamily(ctx, row->FamilyID); !d.ok()) return d;
          return ErrRefreshRejected;
        }
        if (now > row->ExpiresAt) return ErrRefreshRejected;
        if (row->UsedAt && now - *row->UsedAt > nanos(cfg_.RefreshGraceWindow)) {
          // A spent token presented again: someone else may hold the family, so end it.
          if (Status d = tx.DeleteFamily(ctx, row->FamilyID); !d.ok()) return d;
          metrics::RefreshReuseDetected().Inc();
          return ErrRefreshRejected;
        }

        const TimePoint end =
            cappedExpiry(now, nanos(cfg_.RefreshTokenExpiry), row->FamilyExpiresAt);
        Result<NewToken> tok = newRefreshToken();
        if (!tok) return tok.status();
        const std::string audience = row->AppID ? *row->AppID : cfg_.ConsoleAudience;
        Result<std::string> access =
            signer_.Issue(token::Claims{row->IdentityID, audience, row->FamilyID, "", row->Scope},
                          nanos(cfg_.AccessExpiry));
        if (!access) return access.status();
        // Inside the grace window a token keeps the time of its first use, so the window is
        // never stretched by presenting it again.
        if (!row->UsedAt) {
          if (Status m = tx.MarkUsed(ctx, row->ID, now); !m.ok()) return m;
        }
        RefreshToken next;
        next.FamilyID = row->FamilyID;
        next.IdentityID = row->IdentityID;
        next.AppID = row->AppID;
        next.TokenHash = tok->hash;
        next.UserAgent = row->UserAgent;
        next.IP = row->IP;
        next.ExpiresAt = end;
        next.FamilyExpiresAt = row->FamilyExpiresAt;
        next.Scope = row->Scope;
        if (Status in = tx.Insert(ctx, next); !in.ok()) return in;

        result.AccessToken = std::move(*access);
        result.CookiePlaintext = std::move(tok->plaintext);
        result.CookieExpiry = end;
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
  const std::string family_id = NewUUID();
  Result<std::string> access = signer_.Issue(
      token::Claims{identity_id, app_id, family_id, "", scope}, nanos(cfg_.AccessExpiry));
  if (!access) return access.status();
  Result<StartedSession> session =
      startSession(ctx, store_, cfg_, clock_, identity_id, family_id, app_id, r, scope);
  if (!session) return session.status();
  return AppSession{std::move(*access), std::move(session->plaintext)};
}

void runRefreshTokenCleanup(const Context& ctx, ExpiredTokenDeleter& deleter, const Clock& clock,
                            std::chrono::nanoseconds interval) {
  RunEvery(ctx, interval, [&] {
    Result<int64_t> n = deleter.DeleteExpired(ctx, clock.Now());
    if (!n)
      logs::Process().Error("Failed to clean up expired refresh tokens", {logs::Err(n.status())});
  });
}

std::unique_ptr<BackgroundJob> StartRefreshTokenCleanup(const Context& ctx,
                                                        ExpiredTokenDeleter& deleter,
                                                        std::chrono::nanoseconds interval) {
  return std::make_unique<BackgroundJob>(ctx, 1, [&deleter, interval](const Context& job) {
    runRefreshTokenCleanup(job, deleter, SystemClock(), interval);
  });
}

}  // namespace velmo::session
