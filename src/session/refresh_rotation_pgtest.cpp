// Rotation against a real PostgreSQL: the store's statements, the row lock, and every rule of
// the rotation with a clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "auth/test_support_test.hpp"
#include "base/encoding.hpp"
#include "database/testing/seed.hpp"
#include "session/postgres_refresh_store.hpp"
#include "session/postgres_session_store.hpp"
#include "session/session.hpp"
#include "session/test_config_test.hpp"
#include "token/verifier.hpp"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;
using days = std::chrono::days;

// A sentinel unlike ErrRefreshRejected. It marks callbacks that fail after writing and fills
// result slots before any thread writes them.
constexpr Error ErrLater{"failure after the write"};

class RefreshRotationTest : public database::testing::SeedingPgTest {
 protected:
  // The clock starts at a fixed instant and moves only when a test moves it. The signer and
  // verifier read the same clock, so token times follow it.
  RefreshRotationTest()
      : clock_(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}),
        signer_(auth::testing::SignerOn(clock_)),
        verifier_(*token::NewVerifier("iss", signer_.JWKS(), clock_)) {}

  void SetUp() override {
    if (!SetUpEmptyTables()) return;
    store_ = std::make_unique<postgresRefreshTokenStore>(pool());
    // The tests below assume TestConfig gives a 7-day token life, a 30-day family life and a
    // 10-second grace window.
    service_ = std::make_unique<RefreshService>(*store_, signer_, testing::TestConfig(), clock_);
    // A realm, its owner and two apps for the tokens to reference.
    realm_ = NewOwnerlessRealm("r");
    identity_ = NewIdentity(realm_, "a@example.com");
    app_a_ = NewApp(realm_, identity_);
    app_b_ = NewApp(realm_, identity_);
    ASSERT_FALSE(HasFailure());
  }

  // Signs in; returns the first plaintext and remembers the family.
  std::string signIn(std::optional<std::string> app = std::nullopt, server::Request r = {},
                     std::string identity = "") {
    // Every sign-in starts a new family and overwrites family_, so familyRows(family_) always
    // means the latest sign-in.
    family_ = NewUUID();
    if (identity.empty()) identity = identity_;
    Result<StartedSession> s =
        startSession(Context(), *store_, testing::TestConfig(), clock_, identity, family_, app, r);
    EXPECT_TRUE(s.ok()) << s.status().message();
    // On failure this returns an empty string, which later rotates as an unknown token.
    return s.ok() ? s->plaintext : "";
  }

  int64_t familyRows(const std::string& family) {
    int64_t n = -1;
    EXPECT_TRUE(pool()
                    .QueryRow(Context(), "SELECT count(*) FROM refresh_tokens WHERE family_id = $1",
                              {family})
                    .Scan(n)
                    .ok());
    return n;
  }

  // used_at of the row stored for that plaintext; nullopt while the token is unspent. A missing
  // row makes the Scan fail, which records a failure.
  std::optional<TimePoint> usedAt(const std::string& plaintext) {
    std::optional<TimePoint> t;
    EXPECT_TRUE(pool()
                    .QueryRow(Context(), "SELECT used_at FROM refresh_tokens WHERE token_hash = $1",
                              {hashRefreshToken(plaintext)})
                    .Scan(t)
                    .ok());
    return t;
  }

  Result<RefreshResult> rotate(const std::string& plaintext,
                               std::optional<std::string> app = std::nullopt) {
    // `app` is the app the token is presented for; nullopt presents it with no app, as the console
    // does.
    return service_->refresh(Context(), plaintext, app);
  }

  FakeClock clock_;
  token::Signer signer_;
  token::Verifier verifier_;
  std::unique_ptr<postgresRefreshTokenStore> store_;
  std::unique_ptr<RefreshService> service_;
  std::string realm_, identity_, app_a_, app_b_, family_;
};

TEST_F(RefreshRotationTest, SuccessorExpiryCappedAtTheFamilysEnd) {
  const TimePoint start = clock_.Now();
  std::string token = signIn();
  // Rotate every five days; on day 25 the successor would live to day 32.
  for (int day = 5; day <= 25; day += 5) {
    SCOPED_TRACE(day);
    clock_.Set(start + days(day));
    Result<RefreshResult> r = service_->Refresh(Context(), token);
    ASSERT_TRUE(r.ok()) << r.status().message();
    const TimePoint want = day == 25 ? start + days(30) : start + days(day + 7);
    EXPECT_EQ(r->cookie_expiry, want);
    TimePoint stored;
    ASSERT_TRUE(pool()
                    .QueryRow(Context(),
                              "SELECT expires_at FROM refresh_tokens WHERE token_hash = $1",
                              {hashRefreshToken(r->cookie_plaintext)})
                    .Scan(stored)
                    .ok());
    EXPECT_EQ(stored, want);
    // The access token names the same family, the console audience and no realm.
    Result<token::Claims> claims = verifier_.Verify(r->access_token, "console");
    ASSERT_TRUE(claims.ok());
    EXPECT_EQ(claims->subject, identity_);
    EXPECT_EQ(claims->family_id, family_);
    EXPECT_EQ(claims->realm_id, "");
    token = r->cookie_plaintext;
  }
}

TEST_F(RefreshRotationTest, FirstTokenLivesSevenDays) {
  const TimePoint start = clock_.Now();
  family_ = NewUUID();
  Result<StartedSession> s = startSession(Context(), *store_, testing::TestConfig(), clock_,
                                          identity_, family_, std::nullopt, server::Request{});
  ASSERT_TRUE(s.ok());
  // The first token lives 7 days from sign-in.
  EXPECT_EQ(s->expires_at, start + days(7));
  // Unpadded base64url of 32 bytes is 43 characters (32 × 4 / 3, rounded up).
  EXPECT_EQ(s->plaintext.size(), 43u);
}

TEST_F(RefreshRotationTest, GraceWindowThenReuseEndsTheFamily) {
  const std::string token = signIn();
  // The 1s step makes first_use differ from the sign-in time, so the check on used_at below means
  // something.
  clock_.Advance(1s);
  const TimePoint first_use = clock_.Now();
  Result<RefreshResult> a = rotate(token);
  ASSERT_TRUE(a.ok()) << a.status().message();
  clock_.Advance(5s);
  // Five seconds after the first use is inside the grace window. The same token rotates again and
  // adds a second successor: three rows in all.
  Result<RefreshResult> b = rotate(token);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_NE(a->cookie_plaintext, b->cookie_plaintext);
  EXPECT_NE(a->access_token, b->access_token);
  EXPECT_EQ(usedAt(token), first_use);  // the second presentation keeps the first use time
  EXPECT_EQ(familyRows(family_), 3);

  // Exactly at the window's end the token still rotates; a moment later it is reuse.
  clock_.Set(first_use + 10s);
  ASSERT_TRUE(rotate(token).ok());
  clock_.Set(first_use + 11s);
  EXPECT_TRUE(Is(rotate(token), ErrRefreshRejected));
  EXPECT_EQ(familyRows(family_), 0);
  // Both successors died with the family.
  EXPECT_TRUE(Is(rotate(a->cookie_plaintext), ErrRefreshRejected));
  EXPECT_TRUE(Is(rotate(b->cookie_plaintext), ErrRefreshRejected));
}

TEST_F(RefreshRotationTest, FamilyPastItsMaximumAgeIsDeleted) {
  const TimePoint start = clock_.Now();
  const std::string first = signIn();
  clock_.Set(start + days(1));
  Result<RefreshResult> r = rotate(first);
  ASSERT_TRUE(r.ok());
  // At day 30 plus 1s the successor (ending on day 8) and the family (ending on day 30) have both
  // ended. Unlike a merely expired token, the family's end deletes every row.
  clock_.Set(start + days(30) + 1s);
  EXPECT_TRUE(Is(rotate(r->cookie_plaintext), ErrRefreshRejected));
  EXPECT_EQ(familyRows(family_), 0);
}

TEST_F(RefreshRotationTest, ExpiredTokenLeavesTheFamilyWorking) {
  const TimePoint start = clock_.Now();
  const std::string first = signIn();
  clock_.Set(start + days(1));
  Result<RefreshResult> next = rotate(first);
  ASSERT_TRUE(next.ok());
  // The first token (spent, and now expired) is refused without ending the family.
  clock_.Set(start + days(7) + 1s);
  EXPECT_TRUE(Is(rotate(first), ErrRefreshRejected));
  EXPECT_EQ(familyRows(family_), 2);
  // The successor was made on day 1 and lives to day 8, so it still rotates.
  EXPECT_TRUE(rotate(next->cookie_plaintext).ok());
}

TEST_F(RefreshRotationTest, BindingToAppOrConsole) {
  const std::string app_token = signIn(app_a_);
  const std::string app_family = family_;
  const std::string console_token = signIn();

  // A wrong app, a missing app, and an app on a console token are all refused before anything is
  // written.
  EXPECT_TRUE(Is(rotate(app_token, app_b_), ErrRefreshRejected));
  EXPECT_TRUE(Is(rotate(app_token), ErrRefreshRejected));
  EXPECT_TRUE(Is(rotate(console_token, app_a_), ErrRefreshRejected));
  EXPECT_EQ(usedAt(app_token), std::nullopt);  // no change
  EXPECT_EQ(usedAt(console_token), std::nullopt);
  EXPECT_EQ(familyRows(app_family), 1);

  Result<RefreshResult> own = rotate(app_token, app_a_);
  ASSERT_TRUE(own.ok()) << own.status().message();
  Result<token::Claims> claims = verifier_.Verify(own->access_token, app_a_);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->family_id, app_family);
  // The app-bound access token is not accepted for the console audience.
  EXPECT_FALSE(verifier_.Verify(own->access_token, "console").ok());
  EXPECT_TRUE(service_->Refresh(Context(), console_token).ok());
}

// Rotation serves only identities that may still sign in, and a console family only a console
// account: the identity's state is read when its token is presented, not when it signed in.
TEST_F(RefreshRotationTest, DisabledIdentitiesAndNonConsoleAccountsAreRejected) {
  const Context ctx;
  // An app's own realm (it has an owner) with one end user.
  std::string app_realm;
  // A realm with an owner. The fixture's realm has none, so its identities are console accounts
  // and end_user is not.
  ASSERT_TRUE(pool()
                  .QueryRow(ctx,
                            "INSERT INTO realm (name, owner_identity_id) VALUES ('shop', $1)"
                            " RETURNING id",
                            {identity_})
                  .Scan(app_realm)
                  .ok());
  const std::string end_user = NewIdentity(app_realm, "u@example.com");
  ASSERT_FALSE(HasFailure());
  // The ASSERT inside this lambda returns only from the lambda; the failure still marks the test.
  const auto set_disabled = [&](const std::string& id, bool disabled) {
    ASSERT_TRUE(
        pool().Exec(ctx, "UPDATE identity SET disabled = $2 WHERE id = $1", {id, disabled}).ok());
  };

  struct Case {
    std::string name;
    std::string identity;
    std::optional<std::string> app;
    bool disabled;
    bool rotates;
  };
  const Case cases[] = {
      {"console account", identity_, std::nullopt, false, true},
      {"console account, disabled", identity_, std::nullopt, true, false},
      {"app session, disabled", identity_, app_a_, true, false},
      {"end user of an app's realm, app session", end_user, app_a_, false, true},
      {"end user of an app's realm, console session", end_user, std::nullopt, false, false},
      {"end user, disabled", end_user, app_a_, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = signIn(c.app, {}, c.identity);
    // Disabling after sign-in shows the identity's state is read when the token is presented.
    set_disabled(c.identity, c.disabled);
    Result<RefreshResult> r = rotate(token, c.app);
    // Re-enabled before the checks, so a later case with the same identity starts from an enabled
    // one.
    set_disabled(c.identity, false);
    if (c.rotates) {
      EXPECT_TRUE(r.ok()) << r.status().message();
      continue;
    }
    EXPECT_TRUE(Is(r, ErrRefreshRejected)) << r.status().message();
    EXPECT_EQ(usedAt(token), std::nullopt);  // refused before anything was written
    // Nothing was written: used_at is unset and the family keeps its single row.
    EXPECT_EQ(familyRows(family_), 1);
  }
}

TEST_F(RefreshRotationTest, UnknownTokenIsRejected) {
  EXPECT_TRUE(Is(service_->Refresh(Context(), "no-such-token"), ErrRefreshRejected));
  // Both an unknown value and an empty one are refused as ErrRefreshRejected, not as an internal
  // error.
  EXPECT_TRUE(Is(service_->Refresh(Context(), ""), ErrRefreshRejected));
}

TEST_F(RefreshRotationTest, UserAgentAndAddressRecordedAndCopied) {
  struct Case {
    std::string name;
    std::string remote;
    std::string xff;
    std::string user_agent;
    std::optional<std::string> want_ip;
    std::optional<std::string> want_ua;
  };
  // From loopback, the last X-Forwarded-For entry is recorded. From another address, that address
  // without its port is recorded and the header is ignored. An empty user agent is stored as NULL.
  const Case cases[] = {
      {"forwarded from loopback", "127.0.0.1:4000", "10.0.0.1, 203.0.113.7", "agent/1",
       "203.0.113.7", "agent/1"},
      {"forwarded from elsewhere", "192.0.2.5:4000", "203.0.113.7", "", "192.0.2.5", std::nullopt},
      {"nothing known", "", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request r;
    r.remote_addr = c.remote;
    if (!c.xff.empty()) r.headers.Add("X-Forwarded-For", c.xff);
    if (!c.user_agent.empty()) r.headers.Add("User-Agent", c.user_agent);
    const std::string first = signIn(std::nullopt, r);
    Result<RefreshResult> next = rotate(first);
    ASSERT_TRUE(next.ok());
    // The successor carries the sign-in's address, agent and family end unchanged.
    for (const std::string& t : {first, next->cookie_plaintext}) {
      std::optional<std::string> ip, ua;
      TimePoint family_end;
      ASSERT_TRUE(pool()
                      .QueryRow(Context(),
                                "SELECT ip, user_agent, family_expires_at FROM refresh_tokens"
                                " WHERE token_hash = $1",
                                {hashRefreshToken(t)})
                      .Scan(ip, ua, family_end)
                      .ok());
      EXPECT_EQ(ip, c.want_ip);
      EXPECT_EQ(ua, c.want_ua);
      // The clock never moves in this test, so the family end is the sign-in time plus 30 days.
      EXPECT_EQ(family_end, clock_.Now() + days(30));
    }
  }
}

TEST_F(RefreshRotationTest, TransactCommitsWhatTheCallbackWroteBeforeFailing) {
  const std::string token = signIn();
  const TimePoint when = clock_.Now();
  Status st =
      store_->Transact(Context(), hashRefreshToken(token),
                       [&](RefreshTx& tx, const std::optional<RefreshToken>& row) -> Status {
                         EXPECT_TRUE(row.has_value());
                         if (!row) return ErrLater;
                         EXPECT_EQ(row->family_id, family_);
                         EXPECT_EQ(row->identity_id, identity_);
                         EXPECT_EQ(row->app_id, std::nullopt);
                         EXPECT_EQ(row->token_hash, hashRefreshToken(token));
                         EXPECT_EQ(row->used_at, std::nullopt);
                         VELMO_RETURN_IF_ERROR(tx.MarkUsed(Context(), row->id, when));
                         return ErrLater;
                       });
  // The callback's error is returned, yet its MarkUsed was committed.
  EXPECT_TRUE(Is(st, ErrLater));
  EXPECT_EQ(usedAt(token), when);

  // A callback whose statement fails leaves nothing behind.
  const std::string other = signIn();
  st = store_->Transact(Context(), hashRefreshToken(other),
                        [&](RefreshTx& tx, const std::optional<RefreshToken>& row) -> Status {
                          VELMO_RETURN_IF_ERROR(tx.MarkUsed(Context(), row->id, when));
                          RefreshToken dup = *row;  // same hash: a unique violation
                          // The copy keeps token_hash, so the insert breaks uniqueness (23505) and
                          // the whole transaction rolls back, MarkUsed included.
                          return tx.Insert(Context(), dup);
                        });
  EXPECT_EQ(st.code(), "23505");
  EXPECT_EQ(usedAt(other), std::nullopt);

  // A write that fails is reported in place of the callback's own answer, and nothing of the
  // transaction stays.
  st = store_->Transact(Context(), hashRefreshToken(other),
                        [&](RefreshTx& tx, const std::optional<RefreshToken>& row) -> Status {
                          VELMO_RETURN_IF_ERROR(tx.MarkUsed(Context(), row->id, when));
                          VELMO_RETURN_IF_ERROR(tx.DeleteFamily(Context(), "not-a-uuid"));
                          return ErrRefreshRejected;
                        });
  // The failing write's SQLSTATE replaces the callback's ErrRefreshRejected, and its earlier
  // MarkUsed is gone.
  EXPECT_EQ(st.code(), "22P02");
  EXPECT_EQ(usedAt(other), std::nullopt);

  // No row: the callback sees none.
  bool saw_none = false;
  // "missing" is not a stored hash, so the callback runs with nullopt and its OK is returned.
  EXPECT_TRUE(store_
                  ->Transact(Context(), "missing",
                             [&](RefreshTx&, const std::optional<RefreshToken>& row) -> Status {
                               saw_none = !row.has_value();
                               return OkStatus();
                             })
                  .ok());
  EXPECT_TRUE(saw_none);
}

TEST_F(RefreshRotationTest, DeleteExpired) {
  const TimePoint start = clock_.Now();
  const std::string a = signIn();
  clock_.Set(start + days(1));
  Result<RefreshResult> a2 = rotate(a);
  ASSERT_TRUE(a2.ok());
  clock_.Set(start);
  signIn();  // a second family, same age
  // At day 7 plus a moment, only the two first tokens have ended.
  Result<int64_t> n = store_->DeleteExpired(Context(), start + days(7) + 1ms);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
  // a's row is gone, so presenting it is refused as unknown.
  EXPECT_TRUE(Is(rotate(a), ErrRefreshRejected));
  clock_.Set(start + days(2));
  EXPECT_TRUE(rotate(a2->cookie_plaintext).ok());
  // By day 31 the family of a2 and its day-2 successor has ended: 2 more rows.
  n = store_->DeleteExpired(Context(), start + days(31));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2);
}

TEST_F(RefreshRotationTest, AppSessionIssuer) {
  AppSessionIssuer issuer(*store_, signer_, testing::TestConfig(), clock_);
  server::Request r;
  r.headers.Add("User-Agent", "app-server");
  Result<AppSessionIssuer::AppSession> s =
      issuer.IssueAppSession(Context(), identity_, app_a_, "openid email", r);
  ASSERT_TRUE(s.ok()) << s.status().message();
  Result<token::Claims> claims = verifier_.Verify(s->access_token, app_a_);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->subject, identity_);
  EXPECT_EQ(claims->scope, "openid email");
  std::string family;
  std::optional<std::string> app;
  ASSERT_TRUE(pool()
                  .QueryRow(Context(),
                            "SELECT family_id, app_id FROM refresh_tokens WHERE token_hash = $1",
                            {hashRefreshToken(s->refresh_token)})
                  .Scan(family, app)
                  .ok());
  EXPECT_EQ(family, claims->family_id);
  EXPECT_EQ(app, app_a_);
  // Every rotation grants what the sign-in granted.
  std::string refresh = s->refresh_token;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Result<RefreshResult> next = rotate(refresh, app_a_);
    ASSERT_TRUE(next.ok());
    Result<token::Claims> rotated = verifier_.Verify(next->access_token, app_a_);
    ASSERT_TRUE(rotated.ok());
    EXPECT_EQ(rotated->scope, "openid email");
    refresh = next->cookie_plaintext;
  }
}

// Twenty presentations of one token at the same instant: the row lock queues them, the first
// rotates and the others are grace-window reuses. After the window the same twenty end the
// family and every token of it is refused.
TEST_F(RefreshRotationTest, ConcurrentPresentationsOfOneToken) {
  constexpr int kThreads = 20;
  // 24 connections so all twenty presenters can hold one at once.
  Result<std::unique_ptr<db::Connection>> wide =
      db::NewPostgresPool(schema().ConnString("pool_max_conns=24"));
  ASSERT_TRUE(wide.ok());
  postgresRefreshTokenStore store(**wide);
  RefreshService service(store, signer_, testing::TestConfig(), clock_);

  const std::string token = signIn();
  clock_.Advance(1s);
  // Every thread spins until all twenty have started, so the presentations start together.
  const auto race = [&](std::vector<Result<RefreshResult>>& out) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        out[i] = service.Refresh(Context(), token);
      });
    }
    for (auto& t : threads) t.join();
  };

  // Each slot starts as ErrLater, so a slot no thread wrote would fail the check.
  std::vector<Result<RefreshResult>> first(kThreads, Result<RefreshResult>(ErrLater));
  race(first);
  std::set<std::string> successors;
  for (const auto& r : first) {
    ASSERT_TRUE(r.ok()) << r.status().message();
    successors.insert(r->cookie_plaintext);
  }
  // Each presentation gets its own successor: twenty new rows plus the original make 21.
  EXPECT_EQ(successors.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(familyRows(family_), kThreads + 1);
  EXPECT_NE(usedAt(token), std::nullopt);

  // The first use was at the clock's current time, so 11s later is past the 10s window.
  clock_.Advance(11s);
  std::vector<Result<RefreshResult>> second(kThreads, Result<RefreshResult>(ErrLater));
  race(second);
  // All twenty are refused: the first deletes the family, and the rest find no row.
  for (const auto& r : second) EXPECT_TRUE(Is(r, ErrRefreshRejected)) << r.status().message();
  EXPECT_EQ(familyRows(family_), 0);
  for (const auto& s : successors)
    EXPECT_TRUE(Is(service.Refresh(Context(), s), ErrRefreshRejected));
  (*wide)->Close();
}

// One thread rotates the family's newest token in a tight loop while another ends the family:
// by presenting a spent token after the grace window, or through the session store. Once the end
// has returned, no token of the family rotates again and none of its rows is left. Repeated, so
// that the end lands inside a rotation's transaction (and between two of them) many times.
TEST_F(RefreshRotationTest, FamilyEndedDuringTightRotationStaysEnded) {
  postgresSessionStore sessions(pool());
  struct Case {
    std::string name;
    std::function<Status(const std::string& spent)> end;
  };
  const Case cases[] = {
      {"reuse of a spent token",
       [&](const std::string& spent) -> Status {
         // `spent` is past its grace window, so presenting it must end the family. Any other
         // answer becomes ErrLater.
         Result<RefreshResult> r = rotate(spent);
         if (!Is(r, ErrRefreshRejected)) return ErrLater;
         return OkStatus();
       }},
      {"the family revoked",
       [&](const std::string&) {
         return sessions.DeleteByFamily(Context(), identity_, family_, std::nullopt).status();
       }},
      {"every session revoked",
       [&](const std::string&) { return sessions.DeleteAllByIdentity(Context(), identity_); }},
  };
  // 40 rounds of each case. Repetition makes it likely that the end lands inside some rotation's
  // transaction as well as between two rotations.
  constexpr int kRounds = 40;
  constexpr int kRotationsAfterEnd = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      const std::string spent = signIn();
      Result<RefreshResult> first = rotate(spent);
      ASSERT_TRUE(first.ok()) << first.status().message();
      clock_.Advance(11s);  // `spent` is past its grace window from here on

      std::atomic<int> rotations{0};
      std::atomic<bool> ended{false};
      std::atomic<bool> stopped{false};
      std::string latest = first->cookie_plaintext;
      int after_end = 0;
      std::thread rotator([&] {
        for (;;) {
          // Read before the rotation starts, so only rotations begun after `ended` was set are
          // counted.
          const bool was_ended = ended.load();
          Result<RefreshResult> r = rotate(latest);
          if (!r.ok()) break;
          latest = r->cookie_plaintext;
          rotations.fetch_add(1);
          // Stops the loop after 30 counted rotations in case the family never ends.
          if (was_ended && ++after_end >= kRotationsAfterEnd) break;
        }
        stopped.store(true);
      });
      while (rotations.load() < 2 && !stopped.load()) std::this_thread::yield();
      const Status st = c.end(spent);
      // Set only after the end returned, so any rotation that then starts must fail.
      ended.store(true);
      rotator.join();
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(after_end, 0) << "rotations begun after the family ended succeeded";
      // No row of the family is left, including successors committed during the race.
      EXPECT_EQ(familyRows(family_), 0);
      EXPECT_TRUE(Is(rotate(latest), ErrRefreshRejected));
      // Stops at the first failing round instead of repeating the same failure many times.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velmo::session
