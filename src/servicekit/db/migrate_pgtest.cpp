// The migration runner against a real PostgreSQL, each case in an empty schema of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/encoding.hpp"
#include "servicekit/db/connection.hpp"
#include "servicekit/db/testing/pgfixture.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::db {
namespace {

namespace fs = std::filesystem;

// Collects every line the logger writes while an instance lives, for asserting on the JSON text;
// the mutex guards lines written from other threads. Each test scopes one instance around the run
// it checks, so lines of earlier runs are not counted.
class capturedLines {
 public:
  capturedLines() {
    logs::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Puts the default sink back so later tests do not write into a destroyed object.
  ~capturedLines() { logs::ResetSink(); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An empty schema and a pool on it, dropped afterwards.
class MigrateTest : public ::testing::Test {
 protected:
  // Skips when the test database variable is unset. Each case gets a schema named from 5 random
  // bytes in hex, made through a one-connection admin pool; the tested pool sets search_path to
  // it, so schema_version and every migrated table land there and cases never see each other's
  // tables.
  void SetUp() override {
    url_ = testing::TestDatabaseURL();
    if (url_.empty()) GTEST_SKIP() << testing::kTestDatabaseEnv << " is not set";
    schema_ = "t_migrate_" + HexEncode(RandomBytes(5));
    auto admin = NewPostgresPool(testing::WithParam(url_, "pool_max_conns", "1"));
    ASSERT_TRUE(admin.ok());
    admin_ = std::move(admin).value();
    ASSERT_TRUE(admin_->Exec(ctx_, "CREATE SCHEMA " + schema_).ok());
    auto p = NewPostgresPool(testing::WithParam(url_, "options", "-c search_path=" + schema_));
    ASSERT_TRUE(p.ok());
    pool_ = std::move(p).value();
    dir_ = fs::temp_directory_path() / ("velmo_migrations_" + schema_);
    fs::create_directories(dir_);
  }
  // The tested pool is closed before the schema is dropped with CASCADE; folder removal ignores
  // errors through the error_code overload.
  void TearDown() override {
    if (pool_) pool_->Close();
    if (admin_) (void)admin_->Exec(ctx_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void writeFile(const std::string& name, const std::string& sql) {
    std::ofstream(dir_ / name) << sql;
  }
  // -1 stays when the query fails, so both the EXPECT inside and the caller's comparison show the
  // failure.
  int64_t version() {
    int64_t v = -1;
    Status s = pool_->QueryRow(ctx_, "SELECT version FROM schema_version").Scan(v);
    EXPECT_TRUE(s.ok()) << s.message();
    return v;
  }
  int64_t tables() {
    int64_t n = -1;
    EXPECT_TRUE(
        pool_->QueryRow(ctx_, "SELECT count(*) FROM pg_tables WHERE schemaname = $1", {schema_})
            .Scan(n)
            .ok());
    return n;
  }

  Context ctx_;
  std::string url_, schema_;
  std::unique_ptr<Connection> admin_, pool_;
  fs::path dir_;
};

// Counts the .sql files of the real migration folder, relative to the working directory; with
// numbers 1..N and no gaps this count equals the newest version.
int64_t migrationFiles() {
  int64_t n = 0;
  for (const auto& e : fs::directory_iterator("db/migrations")) n += e.path().extension() == ".sql";
  return n;
}

TEST_F(MigrateTest, EmptyThenUpToDate) {
  const int64_t newest = migrationFiles();
  ASSERT_GT(newest, 0);
  {
    capturedLines logs;
    ASSERT_TRUE(RunPostgresMigrations(ctx_, *pool_).ok());
    auto lines = logs.lines();
    // Exactly two lines: the starting version 0 under "to", then from 0 to the newest.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("level":"info","to":0,)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("message":"Migrating")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("from":0,"to":)" + std::to_string(newest) + ","), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[1].find(R"("message":"Migration success")"), std::string::npos);
  }
  EXPECT_EQ(version(), newest);
  const int64_t after_first = tables();
  EXPECT_EQ(after_first, 13);  // twelve tables and schema_version

  // Rows survive a second run, which changes nothing.
  ASSERT_TRUE(pool_->Exec(ctx_, "INSERT INTO realm (name) VALUES ('kept')").ok());
  {
    capturedLines logs;
    // The realm row inserted just before must still be counted as 1 afterwards, showing that no
    // file ran again.
    ASSERT_TRUE(RunPostgresMigrations(ctx_, *pool_).ok());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string n = std::to_string(newest);
    EXPECT_NE(lines[0].find(R"("to":)" + n + ","), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("from":)" + n + R"(,"to":)" + n + ","), std::string::npos)
        << lines[1];
  }
  EXPECT_EQ(version(), newest);
  EXPECT_EQ(tables(), after_first);
  int64_t realms = 0;
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT count(*) FROM realm").Scan(realms).ok());
  EXPECT_EQ(realms, 1);
}

// Files are written out of order and next to a non-.sql file, showing that order comes from the
// number prefix and that other files are ignored.
TEST_F(MigrateTest, FilesApplyInNumberOrderEachInItsOwnTransaction) {
  writeFile("002_second.sql", "INSERT INTO t (v) VALUES ('two');");
  writeFile("001_first.sql", "CREATE TABLE t (v text); INSERT INTO t (v) VALUES ('one');");
  writeFile("README.md", "not a migration");
  ASSERT_TRUE(RunPostgresMigrations(ctx_, *pool_, dir_.string()).ok());
  EXPECT_EQ(version(), 2);

  // The third file fails half-way: its first statement is undone, the version stays at 2.
  writeFile("003_broken.sql", "INSERT INTO t (v) VALUES ('three'); SELECT nonsense FROM t;");
  capturedLines logs;
  Status s = RunPostgresMigrations(ctx_, *pool_, dir_.string());
  ASSERT_FALSE(s.ok());
  // 42703 is PostgreSQL's undefined-column code, raised by the SELECT of a column t lacks; the
  // count of 2 rows then shows the file's INSERT was rolled back with it.
  EXPECT_EQ(s.code(), "42703");
  EXPECT_EQ(version(), 2);
  int64_t rows = 0;
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT count(*) FROM t").Scan(rows).ok());
  EXPECT_EQ(rows, 2);
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines.back().find(R"("message":"Failed to migrate")"), std::string::npos)
      << lines.back();
  // The failing file's name reaches the log because migrate wraps each error with it.
  EXPECT_NE(lines.back().find("003_broken.sql"), std::string::npos) << lines.back();
}

// Addresses that differ only in letter case become one address; an existing database that holds
// such a pair must stop the upgrade, with a message saying what to do, and lose no row.
TEST_F(MigrateTest, CaseInsensitiveEmailsStopOnCollidingRows) {
  // Builds a database at the version just before the upgrade by copying only the earlier files;
  // the sort is lexicographic on paths, which matches number order for equal-width prefixes such
  // as 001.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator("db/migrations")) {
    if (e.path().extension() == ".sql") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  auto it = std::find_if(files.begin(), files.end(), [](const fs::path& p) {
    return p.filename().string().find("identity_email_case") != std::string::npos;
  });
  ASSERT_NE(it, files.end());
  const fs::path upgrade = *it;
  for (auto f = files.begin(); f != it; ++f) fs::copy_file(*f, dir_ / f->filename());
  ASSERT_TRUE(RunPostgresMigrations(ctx_, *pool_, dir_.string()).ok());
  const int64_t before = version();

  std::string realm;
  ASSERT_TRUE(
      pool_->QueryRow(ctx_, "INSERT INTO realm (name) VALUES ('r') RETURNING id").Scan(realm).ok());
  const auto add = [&](const std::string& email) {
    return pool_
        ->Exec(ctx_,
               "INSERT INTO identity (id, realm_id, email, password_hash, created_at) "
               "VALUES ($1, $2, $3, 'h', now())",
               {NewUUID(), realm, email})
        .status();
  };
  // The first two differ only in letter case within one realm, so the upgrade must find exactly 1
  // colliding address; the third is unrelated.
  ASSERT_TRUE(add("bob@example.com").ok());
  ASSERT_TRUE(add("Bob@Example.com").ok());
  ASSERT_TRUE(add("ann@example.com").ok());
  fs::copy_file(upgrade, dir_ / upgrade.filename());

  {
    capturedLines logs;
    Status s = RunPostgresMigrations(ctx_, *pool_, dir_.string());
    ASSERT_FALSE(s.ok());
    // 23505 is the unique-violation code; the message must also state how many addresses collide,
    // both in the returned status and in the last log line.
    EXPECT_EQ(s.code(), "23505");
    const std::string why =
        "1 email address(es) registered more than once in one realm when letter case is ignored";
    EXPECT_NE(s.message().find(why), std::string::npos) << s.message();
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("message":"Failed to migrate")"), std::string::npos);
    EXPECT_NE(lines.back().find(why), std::string::npos) << lines.back();
  }
  EXPECT_EQ(version(), before);
  int64_t rows = 0;
  ASSERT_TRUE(pool_->QueryRow(ctx_, "SELECT count(*) FROM identity").Scan(rows).ok());
  EXPECT_EQ(rows, 3);

  // Once the owner has settled the pair, the upgrade goes through and holds from then on.
  ASSERT_TRUE(
      pool_->Exec(ctx_, "DELETE FROM identity WHERE email = 'Bob@Example.com'").status().ok());
  // With the duplicate removed, the same folder migrates one step further, and an all-uppercase
  // variant of an existing address is then refused with 23505.
  ASSERT_TRUE(RunPostgresMigrations(ctx_, *pool_, dir_.string()).ok());
  EXPECT_EQ(version(), before + 1);
  EXPECT_EQ(add("BOB@EXAMPLE.COM").code(), "23505");
}

// Each case runs in its own subfolder of dir_, and the missing-folder case creates none. One log
// line is expected because loading fails before "Migrating" is logged, and the version is 0
// because the version table is created before files are read.
TEST_F(MigrateTest, LoadFailures) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool missing_dir;
  } cases[] = {
      {"missing folder", {}, true},
      {"gap in numbers", {{"001_a.sql", "SELECT 1"}, {"003_c.sql", "SELECT 1"}}, false},
      {"same number twice", {{"001_a.sql", "SELECT 1"}, {"1_b.sql", "SELECT 1"}}, false},
      {"no number", {{"initial.sql", "SELECT 1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    if (!c.missing_dir) fs::create_directories(dir);
    for (const auto& [name, sql] : c.files) std::ofstream(dir / name) << sql;
    capturedLines logs;
    Status s = RunPostgresMigrations(ctx_, *pool_, dir.string());
    EXPECT_FALSE(s.ok());
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
    EXPECT_NE(lines[0].find(R"("message":"Failed to load migrations")"), std::string::npos)
        << lines[0];
    EXPECT_EQ(version(), 0);
  }
}

TEST_F(MigrateTest, MissingDefaultFolderFailsToLoad) {
  // The default folder is relative to the working directory.
  const fs::path here = fs::current_path();
  // Moving into the empty temporary folder makes the relative default path absent; the old
  // directory is restored before any assertion, since an early ASSERT return would leave later
  // tests reading db/migrations from the wrong place.
  fs::current_path(dir_);
  capturedLines logs;
  Status s = RunPostgresMigrations(ctx_, *pool_);
  fs::current_path(here);
  EXPECT_FALSE(s.ok());
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("message":"Failed to load migrations")"), std::string::npos);
  // The folder name appears in the logged error because loadMigrations puts it in its message.
  EXPECT_NE(lines[0].find("db/migrations"), std::string::npos) << lines[0];
}

// Pool creation succeeds since it opens no connection; the first attempt, made while acquiring the
// migration session, fails with connect_timeout bounding the wait, and is logged with an error
// field.
TEST_F(MigrateTest, UnreachableDatabaseFailsToAcquire) {
  // Port 1 on the loopback address: nothing listens there.
  auto p = NewPostgresPool("postgres://postgres@127.0.0.1:1/postgres?connect_timeout=2");
  ASSERT_TRUE(p.ok()) << p.status().message();  // nothing is dialled yet
  capturedLines logs;
  Status s = RunPostgresMigrations(ctx_, **p);
  EXPECT_FALSE(s.ok());
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("level":"error")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("message":"Failed to acquire database connection")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("error":")"), std::string::npos);
}

}  // namespace
}  // namespace velmo::db
