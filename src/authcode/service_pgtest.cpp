// Codes issued and redeemed through the service over the real store, with a clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "authcode/errors.hpp"
#include "authcode/postgres_store.hpp"
#include "authcode/service.hpp"
#include "base/encoding.hpp"
#include "database/testing/seed.hpp"

namespace velmo::authcode {
namespace {

using namespace std::chrono_literals;

// The database keeps microseconds; the start is a whole second so stored times read back equal.
const TimePoint kT0 = TimePoint(std::chrono::sys_days(std::chrono::year(2026) / 4 / 1));
// Every code is issued for this redirect; the binding test changes it by one character, a suffix
// or a truncation to show that comparison is byte for byte.
constexpr std::string_view kRedirect = "https://app.example/callback";

// Accepts only the 64-character base64url alphabet with no padding. An empty string passes, so
// length is checked separately.
bool isBase64URL(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Each test starts on empty tables with one ownerless realm, one identity and two apps of that
// realm. The clock is a FakeClock starting at kT0, so expiry can be moved by hand.
class CodeServiceTest : public database::testing::SeedingPgTest {
 protected:
  CodeServiceTest() : clock_(kT0) {}

  void SetUp() override {
    if (!SetUpEmptyTables()) return;
    store_ = NewPostgresStore(pool());
    service_ = NewService(*store_, kCodeTTL, clock_);
    realm_ = NewOwnerlessRealm("r");
    identity_ = NewIdentity(realm_, "a@example.com");
    app_a_ = NewApp(realm_, identity_);
    app_b_ = NewApp(realm_, identity_);
    // Stops the test before its body runs if any seeding helper recorded a failure.
    ASSERT_FALSE(HasFailure());
  }

  Grant grant() const {
    return Grant{.app_id = app_a_,
                 .realm_id = realm_,
                 .identity_id = identity_,
                 .redirect_uri = std::string(kRedirect),
                 .scope = "openid email",
                 .nonce = "n-0S6_WzA2Mj",
                 .code_challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGw2qmKAO4"};
  }

  // Issues a code for grant() at the clock's current time.
  std::string issue() {
    Result<std::string> code = service_->Issue(ctx_, grant());
    EXPECT_TRUE(code.ok()) << code.status().text();
    // On failure it returns an empty string, which later redemptions treat as an unknown code; the
    // expectation has already failed by then.
    return code.ok() ? *code : "";
  }

  Result<Grant> redeem(std::string_view code, std::string_view app,
                       std::string_view redirect = kRedirect) {
    return service_->Redeem(ctx_, code, app, redirect);
  }

  std::optional<TimePoint> usedAt(std::string_view code) {
    std::optional<TimePoint> t;
    Status s = pool()
                   .QueryRow(ctx_, "SELECT used_at FROM authorization_codes WHERE code_hash = $1",
                             {Base64URLEncode(SHA256(code))})
                   .Scan(t);
    EXPECT_TRUE(s.ok()) << s.text();
    return t;
  }

  int64_t rows() {
    // The -1 stays if the query fails, so a broken count cannot pass as 0.
    int64_t n = -1;
    EXPECT_TRUE(pool().QueryRow(ctx_, "SELECT count(*) FROM authorization_codes").Scan(n).ok());
    return n;
  }

  const Context ctx_;
  FakeClock clock_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  std::string realm_, identity_, app_a_, app_b_;
};

TEST_F(CodeServiceTest, IssuedCodesAreStoredOnlyAsTheirHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string code = issue();
    // 32 random bytes in unpadded base64url make 43 characters.
    EXPECT_EQ(code.size(), 43u);
    EXPECT_TRUE(isBase64URL(code)) << code;
    // Five issues must give five distinct texts, which shows the code does not come from the
    // grant.
    EXPECT_TRUE(seen.insert(code).second) << "repeated code";

    Code row;
    ASSERT_TRUE(pool()
                    .QueryRow(ctx_,
                              "SELECT code_hash, app_id, realm_id, identity_id, redirect_uri,"
                              " used_at, expires_at, created_at FROM authorization_codes"
                              " WHERE code_hash = $1",
                              {Base64URLEncode(SHA256(code))})
                    .Scan(row.code_hash, row.app_id, row.realm_id, row.identity_id,
                          row.redirect_uri, row.used_at, row.expires_at, row.created_at)
                    .ok());
    EXPECT_EQ(row.app_id, app_a_);
    EXPECT_EQ(row.realm_id, realm_);
    EXPECT_EQ(row.identity_id, identity_);
    EXPECT_EQ(row.redirect_uri, kRedirect);
    EXPECT_EQ(row.used_at, std::nullopt);
    EXPECT_EQ(row.created_at, kT0);
    // kCodeTTL is 60 s, so the expiry is kT0 + 60 s.
    EXPECT_EQ(row.expires_at, kT0 + 60s);

    // The code text appears in no column of any row.
    int64_t holding = -1;
    // Casting the whole row to text and searching it for the code shows that no column, code_hash
    // included, holds the plain code.
    ASSERT_TRUE(pool()
                    .QueryRow(ctx_,
                              "SELECT count(*) FROM authorization_codes c"
                              " WHERE strpos(c::text, $1) > 0",
                              {code})
                    .Scan(holding)
                    .ok());
    EXPECT_EQ(holding, 0);
  }
}

TEST_F(CodeServiceTest, RedeemsOnceWithinItsLifetime) {
  const std::string code = issue();
  // 59 s is the last whole second before the 60 s expiry.
  clock_.Advance(59s);
  Result<Grant> g = redeem(code, app_a_);
  ASSERT_TRUE(g.ok()) << g.status().text();
  EXPECT_EQ(g->app_id, app_a_);
  EXPECT_EQ(g->realm_id, realm_);
  EXPECT_EQ(g->identity_id, identity_);
  EXPECT_EQ(g->redirect_uri, kRedirect);
  EXPECT_EQ(g->scope, "openid email");
  EXPECT_EQ(g->nonce, "n-0S6_WzA2Mj");
  EXPECT_EQ(g->code_challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGw2qmKAO4");
  EXPECT_EQ(g->auth_time, kT0);
  EXPECT_EQ(usedAt(code), kT0 + 59s);

  // A second redemption fails and leaves used_at at the first redemption's instant.
  EXPECT_TRUE(Is(redeem(code, app_a_), ErrCodeInvalid));
  EXPECT_EQ(usedAt(code), kT0 + 59s);
}

TEST_F(CodeServiceTest, RefusedBindingLeavesTheCodeRedeemable) {
  const std::string code = issue();
  struct Case {
    const char* name;
    std::string app;
    std::string redirect;
  };
  // Each case differs from the issued app or redirect in one way. Consume's WHERE needs exact
  // equality, so every case fails.
  const Case cases[] = {
      {"another app", app_b_, std::string(kRedirect)},
      {"trailing slash", app_a_, std::string(kRedirect) + "/"},
      {"letter case", app_a_, "https://app.example/Callback"},
      {"prefix only", app_a_, "https://app.example/"},
      {"empty redirect", app_a_, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Is(redeem(code, c.app, c.redirect), ErrCodeInvalid));
    // A refused binding changes nothing, so the code stays unused and the final redemption with
    // the right values succeeds.
    EXPECT_EQ(usedAt(code), std::nullopt);
  }
  EXPECT_TRUE(redeem(code, app_a_).ok());
}

TEST_F(CodeServiceTest, ExpiresAtItsExpiryTime) {
  struct Case {
    const char* name;
    std::chrono::microseconds after_issue;
    bool redeemable;
  };
  // Consume requires expires_at > now, so kT0 + 60 s is already expired while one microsecond
  // earlier still redeems. Microseconds match the database's precision.
  const Case cases[] = {
      {"a microsecond before", 60s - 1us, true},
      {"exactly at expires_at", 60s, false},
      {"after", 61s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case issues a fresh code at kT0, so an earlier case cannot have spent it.
    clock_.Set(kT0);
    const std::string code = issue();
    clock_.Set(kT0 + c.after_issue);
    EXPECT_EQ(redeem(code, app_a_).ok(), c.redeemable);
    // An expired code is refused without being marked used.
    if (!c.redeemable) {
      EXPECT_TRUE(Is(redeem(code, app_a_), ErrCodeInvalid));
      EXPECT_EQ(usedAt(code), std::nullopt);
    }
  }
}

TEST_F(CodeServiceTest, UnknownCodesAreInvalid) {
  issue();
  // An empty string, a non-base64 string and a well-formed 32-byte code that was never issued all
  // hash to values with no row.
  for (std::string code :
       {std::string(), std::string("not a code"), Base64URLEncode(RandomBytes(32))}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(Is(redeem(code, app_a_), ErrCodeInvalid));
  }
}

TEST_F(CodeServiceTest, StoreFailureHandsOutNoCode) {
  Grant g = grant();
  // A random identity breaks the foreign key. 23503 is PostgreSQL's foreign-key violation code,
  // and Issue returns it unchanged.
  g.identity_id = NewUUID();  // no such identity
  Result<std::string> code = service_->Issue(ctx_, g);
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(code.status().code(), "23503");
  // The failed insert left no row behind.
  EXPECT_EQ(rows(), 0);
}

TEST_F(CodeServiceTest, ConcurrentRedemptionsOfOneCodeHaveOneWinner) {
  constexpr int kCodes = 8;
  constexpr int kRacers = 4;
  for (int i = 0; i < kCodes; ++i) {
    SCOPED_TRACE(i);
    const std::string code = issue();
    // The latch releases all racers together so their UPDATEs overlap. The row lock makes the
    // losers see used_at already set and match nothing.
    std::latch start(kRacers);
    std::atomic<int> won{0}, refused{0}, other{0};
    std::vector<std::thread> racers;
    for (int t = 0; t < kRacers; ++t) {
      racers.emplace_back([&] {
        start.arrive_and_wait();
        Result<Grant> g = redeem(code, app_a_);
        if (g.ok()) {
          ++won;
        } else if (Is(g, ErrCodeInvalid)) {
          ++refused;
        } else {
          ++other;
        }
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), kRacers - 1);
    // Counting other errors separately shows that the losers fail with ErrCodeInvalid and not with
    // some other database error.
    EXPECT_EQ(other.load(), 0);
  }
}

}  // namespace
}  // namespace velmo::authcode
