/*
 * Gives each GoogleTest suite its own PostgreSQL schema with the migrations applied.
 * SetUpTestSuite builds a PgSchema and stores it, or the error from building it, in a process-wide
 * map keyed by suite name and guarded by g_mu. SetUp checks that entry and schema() reads it.
 * TearDownTestSuite removes the entry, and the PgSchema destructor then drops the schema.
 * Connection strings in URL or key=value form are extended through WithParam, which ConnString
 * uses to pin search_path to the schema.
 */
#include "servicekit/db/testing/pgfixture.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/encoding.hpp"

namespace velmo::db::testing {

namespace {

// Percent-encodes every byte outside letters, digits and "-_.~" with upper-case hex, e.g. a space
// becomes "%20" and '=' becomes "%3D".
std::string urlEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Schema names come from test suite names; keep them to plain identifier characters.
std::string schemaName(std::string_view label) {
  std::string name = "t_";
  for (char c : label) {
    // The label part stops once the name reaches 40 characters, then "_" and the hex of five
    // random bytes are added. For example, "My-Suite" becomes "t_my_suite_" followed by that hex.
    if (name.size() >= 40) break;
    name += std::isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                : '_';
  }
  return name + "_" + HexEncode(RandomBytes(5));
}

// Exactly one of the two is meaningful: schema on success, error on failure, which SetUp reports.
struct suiteState {
  std::unique_ptr<PgSchema> schema;
  Status error;
};

std::mutex g_mu;
// The map is heap-allocated and never freed, so it stays usable regardless of the order in which
// static destructors run.
std::map<std::string, suiteState>& suites() {
  static auto* m = new std::map<std::string, suiteState>();
  return *m;
}

// Outside a running suite this returns "", so such callers all share the "" map key.
std::string currentSuite() {
  const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  return suite ? suite->name() : "";
}

}  // namespace

std::string TestDatabaseURL() {
  // Under CTest a test that is not labelled db must not reach the database: the label is how the
  // test command (and anyone running `ctest -LE db`) knows which tests need PostgreSQL.
  if (const char* labels = std::getenv("VELMO_TEST_LABELS"); labels != nullptr) {
    // Wrapping the list in commas makes only a whole label match: "db,slow" matches, "dbx" does
    // not.
    const std::string list = "," + std::string(labels) + ",";
    if (list.find(",db,") == std::string::npos) {
      ADD_FAILURE() << "this test uses PostgreSQL: give its CTest target LABELS db";
      return "";
    }
  }
  const char* v = std::getenv(kTestDatabaseEnv);
  return v ? v : "";
}

std::string WithParam(std::string_view conn_string, std::string_view key, std::string_view value) {
  std::string out(conn_string);
  if (out.starts_with("postgres://") || out.starts_with("postgresql://")) {
    out += out.find('?') == std::string::npos ? '?' : '&';
    out += key;
    out += '=';
    out += urlEscape(value);
    return out;
  }
  // In key=value form the value is single-quoted with quotes and backslashes backslash-escaped,
  // e.g. options='-c search_path=t_x'. The key is added unescaped.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  out += quoted;
  return out;
}

PgSchema::PgSchema(std::string base_url, std::string schema)
    : base_url_(std::move(base_url)), schema_(std::move(schema)) {}

velmo::Result<std::unique_ptr<PgSchema>> PgSchema::Create(std::string_view label,
                                                          std::string_view migrations_dir,
                                                          int pool_max_conns) {
  std::string url = TestDatabaseURL();
  if (url.empty()) return Status::Message(std::string(kTestDatabaseEnv) + " is not set");
  // The constructor is private, so make_unique cannot be used. From here on, any early return
  // destroys s, and its destructor runs DROP SCHEMA IF EXISTS.
  std::unique_ptr<PgSchema> s(new PgSchema(url, schemaName(label)));
  {
    // A one-connection admin pool creates the schema and is closed before pool_ opens.
    auto admin = NewPostgresPool(WithParam(url, "pool_max_conns", "1"));
    if (!admin.ok()) return admin.status().Wrap("test database");
    // The name is made of [a-z0-9_] only (schemaName), so it is safe to place in the text.
    auto r = (*admin)->Exec(Context(), "CREATE SCHEMA " + s->schema_);
    (*admin)->Close();
    if (!r.ok()) return r.status().Wrap("creating test schema");
  }
  VELMO_ASSIGN_OR_RETURN(
      s->pool_, NewPostgresPool(s->ConnString("pool_max_conns=" + std::to_string(pool_max_conns))));
  // Migrations run through pool_, whose search_path puts the created tables in the new schema.
  if (Status m = RunPostgresMigrations(Context(), *s->pool_, migrations_dir); !m.ok()) {
    return m.Wrap("migrating test schema");
  }
  return s;
}

PgSchema::~PgSchema() {
  // Closing the pool first ends the schema's own sessions before the drop.
  if (pool_) pool_->Close();
  auto admin = NewPostgresPool(WithParam(base_url_, "pool_max_conns", "1"));
  // If no admin connection can be made, the schema is left in place. The destructor has no way to
  // report that.
  if (!admin.ok()) return;
  auto r = (*admin)->Exec(Context(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  (void)r;
  (*admin)->Close();
}

std::string PgSchema::ConnString(std::string_view extra) const {
  // Each extra item is split on '&' or space and added with its own WithParam call. Empty items
  // ("a=1&&b=2") are skipped, and an item without '=' gets an empty value.
  std::string s = WithParam(base_url_, "options", "-c search_path=" + schema_);
  while (!extra.empty()) {
    const size_t end = extra.find_first_of("& ");
    const std::string_view item = extra.substr(0, end);
    extra = end == std::string_view::npos ? std::string_view() : extra.substr(end + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    s = WithParam(s, item.substr(0, eq), eq == std::string_view::npos ? "" : item.substr(eq + 1));
  }
  return s;
}

Status PgSchema::ResetTables() const {
  VELMO_ASSIGN_OR_RETURN(
      std::vector<std::string> tables,
      CollectRows<std::string>(pool_->Query(Context(),
                                            "SELECT tablename FROM pg_tables WHERE schemaname = $1 "
                                            "AND tablename <> 'schema_version'",
                                            {schema_}),
                               [](Rows& rows, std::string& t) { return rows.Scan(t); }));
  std::string list;
  for (const std::string& t : tables) {
    if (!list.empty()) list += ", ";
    // Table names are double-quoted. The schema name is used bare because schemaName limits it to
    // lower-case identifier characters.
    list += schema_ + ".\"" + t + "\"";
  }
  // With no tables no TRUNCATE is sent, since an empty list would not be valid SQL.
  if (list.empty()) return OkStatus();
  // One statement empties all tables. CASCADE also truncates tables that reference them by foreign
  // key.
  auto r = pool_->Exec(Context(), "TRUNCATE " + list + " CASCADE");
  return r.ok() ? OkStatus() : r.status();
}

void PgTest::SetUpTestSuite() {
  // No map entry is stored here; SetUp skips before it would look for one.
  if (TestDatabaseURL().empty()) return;
  const std::string name = currentSuite();
  // The schema is created without holding the lock; only the map write is locked.
  auto s = PgSchema::Create(name);
  std::lock_guard<std::mutex> lock(g_mu);
  suiteState& st = suites()[name];
  if (s.ok()) {
    st.schema = std::move(s).value();
  } else {
    st.error = s.status();
  }
}

void PgTest::TearDownTestSuite() {
  // The PgSchema is moved out so that its destructor, and with it the DROP SCHEMA, runs after the
  // lock is released.
  std::unique_ptr<PgSchema> drop;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = suites().find(currentSuite());
    if (it == suites().end()) return;
    drop = std::move(it->second.schema);
    suites().erase(it);
  }
}

void PgTest::SetUp() {
  if (TestDatabaseURL().empty()) {
    GTEST_SKIP() << kTestDatabaseEnv
                 << " is not set; skipping a test that needs PostgreSQL (scripts/test sets it)";
  }
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = suites().find(currentSuite());
  // ASSERT_TRUE returns from SetUp on failure, so the test body does not run.
  ASSERT_TRUE(it != suites().end()) << "PgTest::SetUpTestSuite did not run";
  ASSERT_TRUE(it->second.schema != nullptr)
      << "could not prepare the test schema: " << it->second.error.message();
}

bool PgTest::SetUpEmptyTables() {
  // Qualified so that a derived fixture's SetUp override, which calls this, is not re-entered.
  PgTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return false;
  // ASSERT_TRUE needs a void function, so it runs in a lambda and the fatal failure is checked
  // afterwards.
  [this] {
    const Status reset = schema().ResetTables();
    ASSERT_TRUE(reset.ok()) << reset.message();
  }();
  return !HasFatalFailure();
}

PgSchema& PgTest::schema() const {
  std::lock_guard<std::mutex> lock(g_mu);
  // at() throws when the suite has no entry. The reference stays valid until TearDownTestSuite
  // erases the entry.
  return *suites().at(currentSuite()).schema;
}

}  // namespace velmo::db::testing
