// Test support for code that runs SQL: a private PostgreSQL schema per test suite with the real
// migrations (db/migrations) applied, dropped again afterwards.
//
// The database comes from the environment variable VELMO_TEST_DATABASE_URL (scripts/test starts
// a throwaway cluster and sets it). When it is unset, tests skip with a message.
//
// Usage with GoogleTest: derive the suite's fixture from PgTest; every test of the suite sees
// the same schema through `pool()`, a pool whose connections all have search_path set to it,
// so the code under test may use several pooled connections and still see only its own rows.
//
//   class IdentityStoreTest : public velmo::db::testing::PgTest {};
//   TEST_F(IdentityStoreTest, CreateThenGet) {
//     identity::postgresStore store(pool());
//     ...
//   }
//
// Tests of one suite share the schema: use fresh ids, or call ResetTables() in SetUp.
// Give the test target LABELS db and DEPS velmo_dbtesting; name the file *_pgtest.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "servicekit/db/connection.hpp"

namespace velmo::db::testing {

// The name of the environment variable holding the test database URL.
inline constexpr const char* kTestDatabaseEnv = "VELMO_TEST_DATABASE_URL";

// The test database URL, or empty when the variable is unset. Under CTest (VELMO_TEST_LABELS is
// set by velmo_test) it also fails the running test when its labels lack db, and returns empty.
std::string TestDatabaseURL();

// One private schema with the migrations applied. Not thread-safe to create or destroy; the
// pool it holds is safe for concurrent use.
class PgSchema {
 public:
  // Creates a schema named after `label` (plus a random suffix) on the test database and
  // applies the migrations from `migrations_dir`. `pool_max_conns` sizes pool().
  static velmo::Result<std::unique_ptr<PgSchema>> Create(
      std::string_view label, std::string_view migrations_dir = "db/migrations",
      int pool_max_conns = 4);
  // Drops the schema with everything in it.
  ~PgSchema();
  PgSchema(const PgSchema&) = delete;
  PgSchema& operator=(const PgSchema&) = delete;

  // A pool on the schema (search_path = schema only).
  Connection& pool() const { return *pool_; }
  const std::string& schema() const { return schema_; }
  // A connection string for the schema, for building another pool (e.g. with other settings).
  // `extra` holds key=value pairs separated by "&" ("pool_max_conns=1&application_name=x"),
  // added in the form the base string uses.
  std::string ConnString(std::string_view extra = "") const;
  // Empties every table of the schema except schema_version.
  Status ResetTables() const;

 private:
  PgSchema(std::string base_url, std::string schema);
  std::string base_url_;
  std::string schema_;
  std::unique_ptr<Connection> pool_;
};

// Adds key=value (e.g. "options=-c search_path=x" or "pool_max_conns=2") to a connection string
// in either URL or key=value form, escaping as that form needs.
std::string WithParam(std::string_view conn_string, std::string_view key, std::string_view value);

// GoogleTest base: one PgSchema per test suite, made in SetUpTestSuite and dropped in
// TearDownTestSuite. Each test skips when VELMO_TEST_DATABASE_URL is unset and fails when the
// schema could not be made.
class PgTest : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  // For suites whose every test starts from empty tables: PgTest::SetUp, then every table but
  // schema_version emptied. False when the test is skipped or a step failed (the failure is
  // recorded as fatal), and the suite's SetUp stops there: `if (!SetUpEmptyTables()) return;`.
  bool SetUpEmptyTables();
  // The suite's schema and its pool.
  PgSchema& schema() const;
  Connection& pool() const { return schema().pool(); }
};

}  // namespace velmo::db::testing
