// Black-box tests that need rows of their own: a private schema with the migrations applied,
// seeded by the suite, and the real server running on it, shared by every test of the suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "harness.hpp"
#include "identity/password.hpp"
#include "servicekit/db/testing/pgfixture.hpp"

namespace e2e {

// The claims of a compact token, unverified; a discarded value when they do not decode.
inline nlohmann::json Claims(const std::string& token) {
  const size_t a = token.find('.');
  const size_t b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return nlohmann::json::value_t::discarded;
  auto payload = velmo::Base64URLDecode(token.substr(a + 1, b - a - 1));
  if (!payload) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(*payload, nullptr, false);
}

// An identity of the realm in `schema` whose password is `password` (hashed at the production
// cost, so sign-in works as in production).
inline bool SeedIdentityIn(velmo::db::testing::PgSchema& schema, std::string_view realm_id,
                           std::string_view identity_id, std::string_view email,
                           std::string_view password) {
  velmo::identity::BcryptHasher hasher(10);
  auto hash = hasher.Hash(std::string(password));
  if (!hash.ok()) return false;
  auto identity = schema.pool().Exec(velmo::Context(),
                                     "INSERT INTO identity (id, realm_id, email, password_hash, "
                                     "created_at) VALUES ($1, $2, $3, $4, now())",
                                     {identity_id, realm_id, email, *hash});
  EXPECT_TRUE(identity.ok()) << identity.status().message();
  return identity.ok();
}

// A Console Realm in `schema` with one console account whose password is `password`.
inline bool SeedConsoleAccountIn(velmo::db::testing::PgSchema& schema, std::string_view realm_id,
                                 std::string_view identity_id, std::string_view email,
                                 std::string_view password) {
  auto realm = schema.pool().Exec(
      velmo::Context(), "INSERT INTO realm (id, name) VALUES ($1, 'Console Realm')", {realm_id});
  EXPECT_TRUE(realm.ok()) << realm.status().message();
  return realm.ok() && SeedIdentityIn(schema, realm_id, identity_id, email, password);
}

// "Authorization: Bearer <console token>" for a seeded console account of the server on `port`.
inline std::string ConsoleBearerOn(int port, std::string_view realm_id, std::string_view email,
                                   std::string_view password) {
  Response res =
      Send(port, "POST", "/api/v1/login", "Content-Type: application/json\r\n",
           nlohmann::json{{"realm_id", realm_id}, {"email", email}, {"password", password}}.dump());
  EXPECT_EQ(res.result_int(), 200) << res.body();
  return "Authorization: Bearer " + Body(res).value("token", "") + "\r\n";
}

// Base of a suite `Suite` that provides, publicly, `static constexpr const char* kSchema` (a
// label for the schema's name) and `static bool Seed()` (fills the schema through schema_;
// false stops the suite). Tests skip when no test database is configured.
template <typename Suite>
class SchemaServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (velmo::db::testing::TestDatabaseURL().empty()) return;
    auto schema = velmo::db::testing::PgSchema::Create(Suite::kSchema);
    if (!schema.ok()) return;
    schema_ = schema->release();
    if (!Suite::Seed()) return;
    server_ = new Running;
    std::string env = "DATABASE_URL=" + schema_->ConnString() + "\nCONSOLE_AUDIENCE=console\n";
    // The suites' webhook receivers listen on this machine.
    env += "WEBHOOK_ALLOW_PRIVATE_NETWORKS=true\n";
    // A suite may add settings of its own with `static std::string ExtraEnv()`.
    if constexpr (requires { Suite::ExtraEnv(); }) env += Suite::ExtraEnv();
    server_->Start(env);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete schema_;
    schema_ = nullptr;
  }
  void SetUp() override {
    if (velmo::db::testing::TestDatabaseURL().empty()) GTEST_SKIP() << "no test database";
    ASSERT_NE(schema_, nullptr);
    ASSERT_NE(server_, nullptr);
    // Not ASSERT_NE: GCC 12 at -O3 misreads the inlined comparison of a static member.
    ASSERT_TRUE(server_->port != 0) << server_->proc->Log();
  }

  static int port() { return server_->port; }

  // A Console Realm with one console account whose password is `password`.
  static bool SeedConsoleAccount(std::string_view realm_id, std::string_view identity_id,
                                 std::string_view email, std::string_view password) {
    return SeedConsoleAccountIn(*schema_, realm_id, identity_id, email, password);
  }

  // An identity of the realm whose password is `password` (hashed at the production cost, so
  // sign-in works as in production).
  static bool SeedIdentity(std::string_view realm_id, std::string_view identity_id,
                           std::string_view email, std::string_view password) {
    return SeedIdentityIn(*schema_, realm_id, identity_id, email, password);
  }

  // "Authorization: Bearer <console token>" for a seeded console account.
  static std::string ConsoleBearer(std::string_view realm_id, std::string_view email,
                                   std::string_view password) {
    return ConsoleBearerOn(port(), realm_id, email, password);
  }

  // The link tokens of the logged mails to `to` whose link has `path`, oldest first.
  static std::vector<std::string> LinkTokens(const std::string& to, const std::string& path) {
    std::istringstream in(server_->proc->Log());
    std::vector<std::string> tokens;
    const std::regex link(path + "\\?token=([A-Za-z0-9_-]+)");
    for (std::string line; std::getline(in, line);) {
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // Other lines use "to" too (the migration runner's schema version).
      if (!j.is_object() || !j.contains("to") || j["to"] != to) continue;
      std::smatch m;
      const std::string body = j.value("body", "");
      if (std::regex_search(body, m, link)) tokens.push_back(m[1]);
    }
    return tokens;
  }
  // LinkTokens once there are at least `n`: mail is sent by a background worker after the
  // request that queued it has answered. Gives up after a generous wait.
  static std::vector<std::string> LinkTokensOnce(const std::string& to, const std::string& path,
                                                 size_t n) {
    std::vector<std::string> tokens = LinkTokens(to, path);
    for (int i = 0; i < 600 && tokens.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      tokens = LinkTokens(to, path);
    }
    return tokens;
  }
  // The last of them, waiting for the first; empty when none came.
  static std::string LinkToken(const std::string& to, const std::string& path) {
    const std::vector<std::string> tokens = LinkTokensOnce(to, path, 1);
    return tokens.empty() ? "" : tokens.back();
  }

  static inline velmo::db::testing::PgSchema* schema_ = nullptr;
  static inline Running* server_ = nullptr;
};

}  // namespace e2e
