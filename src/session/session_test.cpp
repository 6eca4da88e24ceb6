/*
 * Tests the refresh-token helpers. newRefreshToken must give distinct 43-character base64url
 * tokens of 32 bytes whose hash matches hashRefreshToken, and the refresh cookie must be set and
 * cleared with exact header text. runRefreshTokenCleanup must pass the clock's time to its
 * deleter, log a failed pass and go on, return when cancelled, and wait one full interval before
 * its first pass.
 */
#include "session/session.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "auth/recorder_test.hpp"
#include "base/encoding.hpp"
#include "servicekit/logs/logger.hpp"
#include "session/refresh.hpp"

namespace velmo::session {
namespace {

using namespace std::chrono_literals;

TEST(RefreshTokenFormat, PlaintextAndHash) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    Result<NewToken> t = newRefreshToken();
    ASSERT_TRUE(t.ok());
    // 32 bytes are 256 bits; at 6 bits per unpadded base64url character that rounds up to 43
    // characters.
    EXPECT_EQ(t->plaintext.size(), 43u);
    ASSERT_TRUE(Base64URLDecode(t->plaintext).has_value());
    EXPECT_EQ(Base64URLDecode(t->plaintext)->size(), 32u);
    EXPECT_EQ(t->hash, hashRefreshToken(t->plaintext));
    // insert reports false for a repeat, so any duplicate among the 50 tokens fails here.
    EXPECT_TRUE(seen.insert(t->plaintext).second);
  }
  // The hash is SHA-256 of the 43 ASCII characters, unpadded base64url.
  EXPECT_EQ(hashRefreshToken(""), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  // A SHA-256 digest is also 32 bytes, so any input hashes to 43 characters.
  EXPECT_EQ(hashRefreshToken("abc").size(), 43u);
}

TEST(RefreshCookie, SetAndClearByteForByte) {
  auth::testing::Recorder w;
  // 2026-12-15T12:34:56.789Z
  const TimePoint t =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 12h + 34min + 56s + 789ms;
  setRefreshCookie(w, "abc-_123", t);
  clearRefreshCookie(w);
  const auto cookies = w.headers.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  // Expires carries whole seconds only; the 789 ms of the time point are dropped.
  EXPECT_EQ(cookies[0],
            "refresh_token=abc-_123; Path=/api/v1/refresh; Expires=Tue, 15 Dec 2026 12:34:56 GMT; "
            "HttpOnly; Secure; SameSite=Strict");
  // Clearing sends an empty value with Max-Age=0 and the same Path, since a browser only replaces
  // a cookie whose name and path match.
  EXPECT_EQ(cookies[1],
            "refresh_token=; Path=/api/v1/refresh; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace velmo::session

namespace velmo::session {
namespace {

// Counts passes; fails on demand.
class countingDeleter final : public ExpiredTokenDeleter {
 public:
  // Records each pass's time under mu so the test thread can poll the count while the loop runs;
  // with fail set, every pass returns an error.
  Result<int64_t> DeleteExpired(const Context&, TimePoint now) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(now);
    if (fail) return Status::Message("database is down");
    return int64_t{0};
  }
  std::mutex mu;
  std::vector<TimePoint> seen;  // guarded by mu
  bool fail = false;
};

TEST(RefreshTokenCleanup, RunsEachIntervalLogsFailuresAndStopsOnCancel) {
  std::string log;
  std::mutex log_mu;
  logs::SetSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    log.append(line);
  });
  countingDeleter deleter;
  deleter.fail = true;
  // The fake clock stays at this one value, so the first pass must be handed exactly what
  // clock.Now() returns at the end.
  FakeClock clock(TimePoint{} + std::chrono::hours(1));
  auto cancel = std::make_shared<CancelSource>();
  std::thread loop(
      [&] { runRefreshTokenCleanup(Context().WithCancel(cancel), deleter, clock, 5ms); });
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(deleter.mu);
      // Three passes show that the loop kept running after failed deletions.
      if (deleter.seen.size() >= 3) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  cancel->Cancel();
  loop.join();  // returns once cancelled
  // After join nothing writes any more, so log and seen are read below without their locks.
  logs::ResetSink();
  EXPECT_EQ(deleter.seen[0], clock.Now());
  EXPECT_NE(log.find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(log.find(R"("message":"Failed to clean up expired refresh tokens")"),
            std::string::npos);
  EXPECT_NE(log.find("database is down"), std::string::npos);
}

TEST(RefreshTokenCleanup, FirstPassWaitsAFullInterval) {
  countingDeleter deleter;
  auto cancel = std::make_shared<CancelSource>();
  std::thread loop([&] {
    runRefreshTokenCleanup(Context().WithCancel(cancel), deleter, SystemClock(),
                           std::chrono::hours(1));
  });
  cancel->Cancel();
  loop.join();
  // Cancelled long before the hour elapsed, the loop must have returned without calling the
  // deleter even once.
  EXPECT_TRUE(deleter.seen.empty());
}

}  // namespace
}  // namespace velmo::session
