// Abuse of the password routes through the real binary: parallel guesses stop at the lockout's
// limit, a forged X-Forwarded-For entry does not dodge it (on the sign-in or on a route that asks
// for the current password), and a login flood gets its 503s at once while the key set keeps
// answering.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db_harness.hpp"

namespace {

using namespace e2e;

constexpr char kRealm[] = "0e000000-0000-4000-8000-0000000000a1";
constexpr char kOwner[] = "0e000000-0000-4000-8000-0000000000a2";
constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "correct horse battery";

std::string LoginBody(std::string_view email, std::string_view password,
                      std::string_view realm = kRealm) {
  return nlohmann::json{{"realm_id", realm}, {"email", email}, {"password", password}}.dump();
}

// A login from the client that the proxy on this machine saw as `forwarded`.
Response Login(int port, std::string_view forwarded, std::string_view email,
               std::string_view password) {
  return Send(
      port, "POST", "/api/v1/login",
      "Content-Type: application/json\r\nX-Forwarded-For: " + std::string(forwarded) + "\r\n",
      LoginBody(email, password));
}

class AbuseE2E : public SchemaServerTest<AbuseE2E> {
 public:
  static constexpr const char* kSchema = "e2e_abuse";
  static bool Seed() { return SeedConsoleAccount(kRealm, kOwner, kEmail, kPassword); }
  static std::string ExtraEnv() { return "RATE_LIMIT_PER_IP=1000\nFAILED_LOGINS_LIMIT=5\n"; }
};

TEST_F(AbuseE2E, ParallelGuessesStopAtTheLimit) {
  const int checks_before = server_->proc->CountLines("Credential check failed");
  constexpr int kGuesses = 15;
  std::vector<std::thread> threads;
  std::atomic<int> unauthorized{0};
  for (int i = 0; i < kGuesses; ++i) {
    threads.emplace_back([&, i] {
      // Each guess from its own forwarded address on the left: only the proxy's entry counts.
      Response res = Login(port(), "10.1.0." + std::to_string(i) + ", 198.51.100.15", kEmail,
                           "wrong " + std::to_string(i));
      if (res.result_int() == 401) ++unauthorized;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(unauthorized.load(), kGuesses);
  // Let the log catch up, then count the password checks that ran.
  std::this_thread::sleep_for(500ms);
  const int checks = server_->proc->CountLines("Credential check failed") - checks_before;
  EXPECT_LE(checks, 5) << "attempts are counted when they start";
}

TEST_F(AbuseE2E, ForgedForwardedEntriesDoNotDodgeTheLockout) {
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Login(port(), "10.2.0." + std::to_string(i) + ", 203.0.113.5", kEmail, "wrong")
                  .result_int(),
              401);
  }
  EXPECT_EQ(Login(port(), "10.9.9.9, 203.0.113.5", kEmail, kPassword).result_int(), 401)
      << "locked: the proxy's entry is the same client";
  Response other = Login(port(), "10.2.0.1, 203.0.113.6", kEmail, kPassword);
  EXPECT_EQ(other.result_int(), 200) << other.body();
}

// Without a trusted proxy the header names nobody: guesses of the current password behind a
// signed-in console token count for the connection's own address, whatever header they carry.
class NoTrustedProxyE2E : public SchemaServerTest<NoTrustedProxyE2E> {
 public:
  static constexpr const char* kSchema = "e2e_no_proxy";
  static bool Seed() { return SeedConsoleAccount(kRealm, kOwner, kEmail, kPassword); }
  static std::string ExtraEnv() {
    return "RATE_LIMIT_PER_IP=1000\nFAILED_LOGINS_LIMIT=5\nTRUSTED_PROXY_HOPS=0\n";
  }
};

TEST_F(NoTrustedProxyE2E, ForwardedEntriesDoNotDodgeTheCurrentPasswordLockout) {
  Response signed_in = Login(port(), "10.3.0.100", kEmail, kPassword);
  ASSERT_EQ(signed_in.result_int(), 200) << signed_in.body();
  const std::string access = Body(signed_in).value("token", "");
  ASSERT_FALSE(access.empty());
  for (int i = 0; i < 5; ++i) {
    Response guess = Send(port(), "DELETE", "/api/v1/me",
                          "Authorization: Bearer " + access +
                              "\r\nContent-Type: application/json\r\nX-Forwarded-For: 10.3.0." +
                              std::to_string(i) + "\r\n",
                          R"({"current_password":"wrong guess"})");
    ASSERT_EQ(guess.result_int(), 403) << guess.body();
  }
  EXPECT_EQ(Login(port(), "10.3.0.101", kEmail, kPassword).result_int(), 401)
      << "the five guesses came from this client: it is locked out";
}

class FloodE2E : public SchemaServerTest<FloodE2E> {
 public:
  static constexpr const char* kSchema = "e2e_flood";
  static bool Seed() { return SeedConsoleAccount(kRealm, kOwner, kEmail, kPassword); }
  static std::string ExtraEnv() { return "RATE_LIMIT_PER_IP=100000\nPASSWORD_QUEUE_LIMIT=1\n"; }
};

TEST_F(FloodE2E, FullHashingQueueAnswers503AtOnceAndOtherRoutesKeepAnswering) {
  constexpr int kClients = 24;
  constexpr int kEach = 4;
  std::atomic<int> ok_statuses{0}, overloaded{0}, bad_overload_answers{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string email = "flood" + std::to_string(c * kEach + i) + "@example.com";
        Response res = Login(port(), "198.51.100." + std::to_string(c), email, "wrong");
        if (res.result_int() == 401) ++ok_statuses;
        if (res.result_int() == 503) {
          ++overloaded;
          if (res["Retry-After"] != "1" || res.body() != "{\"error\":\"service overloaded\"}\n") {
            ++bad_overload_answers;
          }
        }
      }
    });
  }
  // The key set answers while the flood runs.
  int jwks_ok = 0;
  for (int i = 0; i < 10; ++i) {
    jwks_ok += Conn(port()).Do("GET", "/.well-known/jwks.json").result_int() == 200;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(jwks_ok, 10);
  EXPECT_EQ(ok_statuses + overloaded, kClients * kEach);
  EXPECT_GT(overloaded.load(), 0) << "two slots and one place in the queue for 24 clients";
  EXPECT_EQ(bad_overload_answers.load(), 0);
  Response metrics = Conn(port()).Do("GET", "/metrics");
  EXPECT_EQ(metrics.body().find("velmo_login_attempts_total{result=\"overloaded\"} 0"),
            std::string::npos);
}

}  // namespace
