// The pool and transactions against a real PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "servicekit/db/connection.hpp"
#include "servicekit/db/testing/pgfixture.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::db {
namespace {

using namespace std::chrono_literals;
using testing::PgTest;

// Captures log lines for the lifetime of the object.
class capturedLogs {
 public:
  // Installs a process-wide sink that appends each line under the mutex, because pool code may log
  // from other threads. Only one instance should be alive at a time: the destructor resets the
  // shared sink whichever instance installed it.
  capturedLogs() {
    logs::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Capture ends with the object. A capturedLogs made inside a loop body therefore holds only the
  // lines logged during that iteration.
  ~capturedLogs() { logs::ResetSink(); }
  // Returns a copy taken under the lock, so callers can iterate over it while other threads keep
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Treats each line as JSON text and looks for the exact "level" and "message" key-value
  // substrings, both within the same line. For example, has("warn", "Failed to commit
  // transaction") needs "level":"warn" and "message":"Failed to commit transaction" to appear
  // together. A message containing quotes or backslashes must be passed in its escaped form.
  bool has(std::string_view level, std::string_view message) const {
    for (const auto& l : lines()) {
      if (l.find("\"level\":\"" + std::string(level) + "\"") != std::string::npos &&
          l.find("\"message\":\"" + std::string(message) + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  // Marked mutable so the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Fixture that gives every test an empty scratch table with one column for each kind of value the
// driver converts.
class PoolTest : public PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The base SetUp may skip the test or fail. Return before touching pool() in either case.
    if (IsSkipped() || HasFatalFailure()) return;
    // CREATE IF NOT EXISTS followed by DELETE means each test starts with zero rows, whether or
    // not an earlier test left the table in place.
    auto r = pool().Exec(ctx_,
                         "CREATE TABLE IF NOT EXISTS scratch (id int PRIMARY KEY, note text, "
                         "amount bigint, flag boolean, at timestamptz, data bytea, tags text[], "
                         "ref uuid)");
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM scratch").ok());
  }
  // Counts through the fixture's shared pool, outside any transaction under test, so it sees only
  // committed rows. It returns -1 when the query fails.
  int64_t count() {
    int64_t n = -1;
    Status s = pool().QueryRow(ctx_, "SELECT count(*) FROM scratch").Scan(n);
    EXPECT_TRUE(s.ok()) << s.message();
    return n;
  }
  // A second pool on the same schema with its own settings.
  std::unique_ptr<Connection> newPool(std::string_view extra) {
    // Appends extra settings such as pool_max_conns=1 to the fixture's connection string. On
    // failure it records a non-fatal failure and returns nullptr, so callers must ASSERT on the
    // pointer.
    auto p = NewPostgresPool(schema().ConnString(extra));
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }
  // Context with no cancellation. Tests derive cancellable contexts from it with WithCancel.
  Context ctx_;
};

TEST_F(PoolTest, RowsAffectedFollowsTheCommandTag) {
  // Cases run in order against the same table, so each depends on the rows left by the ones
  // before. After ids 1 to 4 are inserted, "id > 2" matches 3 and 4 (UPDATE 2), and "id <= 2" then
  // removes 1 and 2 (DELETE 2). SELECT 1 counts its one returned row.
  struct Case {
    const char* sql;
    const char* tag;
    int64_t rows;
  } cases[] = {
      {"INSERT INTO scratch (id) VALUES (1)", "INSERT 0 1", 1},
      {"INSERT INTO scratch (id) VALUES (2), (3), (4)", "INSERT 0 3", 3},
      {"UPDATE scratch SET note = 'x' WHERE id > 2", "UPDATE 2", 2},
      {"UPDATE scratch SET note = 'x' WHERE id > 100", "UPDATE 0", 0},
      {"DELETE FROM scratch WHERE id = 100", "DELETE 0", 0},
      {"DELETE FROM scratch WHERE id <= 2", "DELETE 2", 2},
      {"SELECT 1", "SELECT 1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = pool().Exec(ctx_, c.sql);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->CommandTag(), c.tag);
    // In every case the expected count equals the last number of the tag; for example, "INSERT 0
    // 3" gives 3.
    EXPECT_EQ(r->RowsAffected(), c.rows);
  }
}

TEST_F(PoolTest, ValuesRoundTrip) {
  std::string all_bytes;
  // Every byte value from 0 to 255, including zero, shows that bytea is neither cut short nor
  // decoded as text.
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // JSON text with keys out of alphabetical order, so any reordering or normalisation of the bytes
  // would show.
  const Bytes data{all_bytes + "{\"z\":1,\"a\":2}"};
  // Each element needs quoting in PostgreSQL's array syntax: a comma, a quote, a backslash, the
  // empty string, the word NULL (which must stay a string, not become a null element) and a
  // non-ASCII character.
  const std::vector<std::string> tags = {"a", "b,c", "q\"uote", "back\\slash", "", "NULL", "ü"};
  // timestamptz keeps microseconds, so the comparison below uses this value floored to
  // microseconds.
  const TimePoint at = std::chrono::sys_days{std::chrono::year(2026) / 12 / 15} + 10h + 1min + 2s +
                       345678us + 999ns;  // the nanoseconds are not kept
  const std::string ref = NewUUID();
  // 2^53 = 9007199254740992, the point past which a double no longer holds every integer exactly,
  // so the value only survives if bigint travels as an integer.
  const int64_t big = int64_t{1} << 53;
  // Parameters bind by position, $1 to $8, in the order of the initializer list.
  auto ins = pool().Exec(ctx_,
                         "INSERT INTO scratch (id, note, amount, flag, at, data, tags, ref) "
                         "VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                         {7, "it's \"quoted\" 🙂", big, true, at, data, tags, ref});
  ASSERT_TRUE(ins.ok()) << ins.status().message();

  std::string note;
  int64_t amount = 0;
  // The int column id scans into int32_t here and into int64_t in the next test, so both widths
  // are accepted.
  int32_t id = 0;
  bool flag = false;
  TimePoint got_at;
  Bytes got_data;
  std::vector<std::string> got_tags;
  std::string got_ref;
  // Scan assigns destinations in column order, and their number must match the selected columns.
  Status s = pool()
                 .QueryRow(ctx_,
                           "SELECT id, note, amount, flag, at, data, tags, ref FROM scratch "
                           "WHERE id = $1",
                           {7})
                 .Scan(id, note, amount, flag, got_at, got_data, got_tags, got_ref);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(id, 7);
  EXPECT_EQ(note, "it's \"quoted\" 🙂");
  EXPECT_EQ(amount, big);
  EXPECT_TRUE(flag);
  EXPECT_EQ(got_at, std::chrono::floor<std::chrono::microseconds>(at));
  EXPECT_EQ(got_data, data);
  EXPECT_EQ(got_tags, tags);
  EXPECT_EQ(got_ref, ref);

  // An empty array stays an empty array; absent optionals go in and come out as NULL.
  const std::optional<std::string> no_note;
  // Empty optionals are bound as SQL NULL.
  const std::optional<TimePoint> no_at;
  ins = pool().Exec(ctx_, "INSERT INTO scratch (id, note, at, tags) VALUES ($1, $2, $3, $4)",
                    {8, no_note, no_at, std::vector<std::string>{}});
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  // Destinations are pre-filled with non-empty values, so the checks prove Scan overwrote them
  // with nullopt or an empty vector rather than leaving them alone.
  std::optional<std::string> opt_note = "set";
  std::optional<TimePoint> opt_at = TimePoint{};
  std::optional<int64_t> opt_amount = 5;
  std::vector<std::string> empty_tags = {"x"};
  s = pool()
          .QueryRow(ctx_, "SELECT note, at, amount, tags FROM scratch WHERE id = $1", {8})
          .Scan(opt_note, opt_at, opt_amount, empty_tags);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_FALSE(opt_note.has_value());
  EXPECT_FALSE(opt_at.has_value());
  EXPECT_FALSE(opt_amount.has_value());
  EXPECT_TRUE(empty_tags.empty());

  // NULL into a plain destination is an error that names the column.
  std::string plain;
  // The same NULL note scanned into a plain std::string fails. Columns are numbered from zero, so
  // column 0 is note.
  s = pool().QueryRow(ctx_, "SELECT note FROM scratch WHERE id = $1", {8}).Scan(plain);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("column 0"), std::string_view::npos) << s.message();
}

TEST_F(PoolTest, QueryIteratesAndScanErrorsAreReported) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pool()
                    .Exec(ctx_, "INSERT INTO scratch (id, note) VALUES ($1, $2)",
                          {i, "n" + std::to_string(i)})
                    .ok());
  }
  auto rows = pool().Query(ctx_, "SELECT id, note FROM scratch ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  std::vector<std::string> notes;
  // Next moves to the following row and returns false after the last one; Scan reads the current
  // row.
  while (rows->Next()) {
    int64_t id;
    std::string note;
    ASSERT_TRUE(rows->Scan(id, note).ok());
    notes.push_back(note);
  }
  EXPECT_EQ(notes, (std::vector<std::string>{"n1", "n2", "n3"}));

  // Wrong number of destinations, wrong kind of destination.
  auto again = pool().Query(ctx_, "SELECT id, note FROM scratch ORDER BY id");
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->Next());
  int64_t id;
  bool flag;
  // One destination for two columns fails.
  EXPECT_FALSE(again->Scan(id).ok());
  std::string note;
  // A bool destination for the int id column fails.
  EXPECT_FALSE(again->Scan(flag, note).ok());
}

TEST_F(PoolTest, CollectRowsKeepsOrderAndStopsAtTheFirstFailure) {
  for (int i = 1; i <= 3; ++i) {
    // Row 2 gets a NULL note, so the plain-string scanner fails on it while the optional one
    // accepts it.
    ASSERT_TRUE(pool()
                    .Exec(ctx_, "INSERT INTO scratch (id, note) VALUES ($1, $2)",
                          {i, i == 2 ? std::optional<std::string>() : "n" + std::to_string(i)})
                    .ok());
  }
  // Counts scanner calls, to show that collection stops at the failing row and that a failed query
  // never calls the scanner.
  int scanned = 0;
  auto note = [&scanned](Rows& rows, std::string& out) {
    ++scanned;
    return rows.Scan(out);  // the NULL of row 2 fails
  };
  auto optional_note = [](Rows& rows, std::optional<std::string>& out) { return rows.Scan(out); };

  // CollectRows takes the Query result as it is, so a failed query reaches it as an error and the
  // caller needs no separate check.
  auto all = CollectRows<std::optional<std::string>>(
      pool().Query(ctx_, "SELECT note FROM scratch ORDER BY id"), optional_note);
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(*all, (std::vector<std::optional<std::string>>{"n1", std::nullopt, "n3"}));

  auto failed =
      CollectRows<std::string>(pool().Query(ctx_, "SELECT note FROM scratch ORDER BY id"), note);
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.status().message().find("column 0"), std::string_view::npos)
      << failed.status().message();
  // Row 1 scanned, row 2 failed, row 3 never reached: 2 calls.
  EXPECT_EQ(scanned, 2);

  // The query error comes through with its SQLSTATE, and scanned stays at 2 because no row was
  // read.
  auto bad_query = CollectRows<std::string>(pool().Query(ctx_, "SELECT FROM nowhere_at_all"), note);
  EXPECT_EQ(bad_query.status().code(), "42P01");
  EXPECT_EQ(scanned, 2);

  // No matching rows gives an ok result holding an empty vector, not an error.
  auto none =
      CollectRows<std::string>(pool().Query(ctx_, "SELECT note FROM scratch WHERE id > 10"), note);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(PoolTest, NoRowsIsErrNoRowsByIdentity) {
  std::string note;
  Status s = pool().QueryRow(ctx_, "SELECT note FROM scratch WHERE id = $1", {404}).Scan(note);
  // Is matches the ErrNoRows sentinel by identity and still matches after Wrap adds context, so
  // callers should test for a missing row with Is rather than by comparing messages.
  EXPECT_TRUE(Is(s, ErrNoRows));
  EXPECT_EQ(s.message(), "no rows in result set");
  EXPECT_TRUE(Is(s.Wrap("finding note"), ErrNoRows));
}

TEST_F(PoolTest, ErrorsCarryTheirSQLSTATE) {
  ASSERT_TRUE(pool().Exec(ctx_, "INSERT INTO scratch (id) VALUES (1)").ok());
  struct Case {
    const char* sql;
    std::vector<std::string> args;
    const char* code;
  } cases[] = {
      {"INSERT INTO scratch (id) VALUES ($1)", {"1"}, "23505"},
      {"SELECT FROM nowhere_at_all", {}, "42P01"},
      {"SELEC 1", {}, "42601"},
      {"UPDATE scratch SET ref = $1", {"not-a-uuid"}, "22P02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each string becomes a Param. Cases without arguments give an empty span.
    std::vector<Param> params(c.args.begin(), c.args.end());
    auto r = pool().Exec(ctx_, c.sql, std::span<const Param>(params));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), c.code) << r.status().message();
    // The same SQL through QueryRow, scanned with no destinations, must report the same SQLSTATE
    // from Scan, so QueryRow errors surface at Scan.
    EXPECT_EQ(pool().QueryRow(ctx_, c.sql, std::span<const Param>(params)).Scan().code(), c.code);
  }
}

TEST_F(PoolTest, TransactionWithAFailedStatementLeavesNoRowAndLogsTheCommit) {
  capturedLogs logs;
  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO scratch (id) VALUES (1)").ok());
  // The duplicate key fails inside the transaction, which leaves PostgreSQL's transaction aborted,
  // so the later commit cannot keep the first insert.
  auto dup = (*tx)->Exec(ctx_, "INSERT INTO scratch (id) VALUES (1)");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.status().code(), "23505");
  (*tx)->Close();
  // Close attempts the commit, which fails. No row survives, and the failure is expected to appear
  // only as a warn log line.
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(logs.has("warn", "Failed to commit transaction"));
}

TEST_F(PoolTest, TransactionKeepsStatementsBeforeTheCallersOwnError) {
  capturedLogs logs;
  // store opens a transaction, ends it through a scope guard, and returns an error of its own
  // after a successful write.
  auto store = [&](Connection& conn) -> Status {
    auto tx = conn.Begin(ctx_);
    if (!tx.ok()) return tx.status();
    // closer's destructor runs on every return path, including the early return inside
    // VELMO_RETURN_IF_ERROR, so the transaction always ends.
    struct closer {
      Connection& c;
      ~closer() { c.Close(); }
    } close{**tx};
    VELMO_RETURN_IF_ERROR((*tx)->Exec(ctx_, "INSERT INTO scratch (id) VALUES (1)"));
    // An error returned by the caller does not cause a rollback: Close still commits, which is why
    // count() sees one row and no warning is logged.
    return Status::Message("reuse detected");
  };
  EXPECT_EQ(store(pool()).message(), "reuse detected");
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(logs.has("warn", "Failed to commit transaction"));
}

TEST_F(PoolTest, TransactionEndsExactlyOnce) {
  {
    // Never closed: rolled back when dropped.
    auto tx = pool().Begin(ctx_);
    // tx leaves scope without Close, and dropping the handle rolls the insert back, so the count
    // outside stays 0.
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO scratch (id) VALUES (1)").ok());
  }
  EXPECT_EQ(count(), 0);

  auto tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  // Begin inside a transaction is the same transaction; closing that handle ends nothing.
  auto inner = (*tx)->Begin(ctx_);
  ASSERT_TRUE(inner.ok());
  ASSERT_TRUE((*inner)->Exec(ctx_, "INSERT INTO scratch (id) VALUES (2)").ok());
  (*inner)->Close();
  // Inside the transaction the insert is visible (1 row). Through the separate pool it is not yet
  // visible (0 rows).
  int64_t seen = 0;
  ASSERT_TRUE((*tx)->QueryRow(ctx_, "SELECT count(*) FROM scratch").Scan(seen).ok());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(count(), 0);  // not yet visible outside
  (*tx)->Close();
  (*tx)->Close();  // a second Close does nothing
  EXPECT_EQ(count(), 1);
  // After the real Close, every use of the handle fails with ErrTxClosed.
  EXPECT_TRUE(Is((*tx)->Exec(ctx_, "SELECT 1").status(), ErrTxClosed));
}

// BEGIN travels with a transaction's first statement. Whatever happens to that statement, the
// transaction ends as it would have with a separate BEGIN, and the one connection of the pool is
// handed back clean each time.
TEST_F(PoolTest, TransactionOpensWithItsFirstStatement) {
  // With a single connection, a connection left in a bad state would make the next statement on
  // this pool fail, which the end of each case checks.
  auto one = newPool("pool_max_conns=1");
  ASSERT_TRUE(one);
  // Counts this statement's own backend row in pg_stat_activity where xact_start is set, and
  // reports true when that count is exactly 1.
  const auto inTransaction = [&](Connection& tx) {
    int64_t open = 0;
    EXPECT_TRUE(tx.QueryRow(ctx_,
                            "SELECT count(*) FROM pg_stat_activity "
                            "WHERE pid = pg_backend_pid() AND xact_start IS NOT NULL")
                    .Scan(open)
                    .ok());
    return open == 1;
  };
  struct Case {
    const char* name;
    const char* first;    // the first statement
    const char* code;     // its expected SQLSTATE, or "" when it succeeds
    int64_t rows_after;   // rows in scratch once the transaction is closed
    bool commit_warning;  // "Failed to commit transaction" expected
  } cases[] = {
      {"succeeds", "INSERT INTO scratch (id) VALUES (7)", "", 2, false},
      {"syntax error", "INSRT INTO scratch (id) VALUES (7)", "42601", 0, true},
      {"unknown table", "INSERT INTO nowhere (id) VALUES (7)", "42P01", 0, true},
      {"bad parameter", "UPDATE scratch SET ref = 'x-not-a-uuid'", "22P02", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleanup goes through the fixture pool, so every case, including a failing one, starts from
    // zero rows.
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM scratch").ok());
    // Capture is per iteration, so a warning from one case cannot count for the next.
    capturedLogs logs;
    auto tx = one->Begin(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    auto r = (*tx)->Exec(ctx_, c.first);
    // "" stands for success, so a SQLSTATE and its absence compare in one expectation.
    EXPECT_EQ(r.ok() ? "" : r.status().code(), c.code) << r.status().message();
    if (r.ok()) {
      EXPECT_TRUE(inTransaction(**tx));
      // A second insert is only visible to the transaction until it commits.
      ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO scratch (id) VALUES (8)").ok());
      // Neither 7 nor 8 is visible outside the transaction before commit.
      EXPECT_EQ(count(), 0);
    }
    (*tx)->Close();
    EXPECT_EQ(count(), c.rows_after);
    EXPECT_EQ(logs.has("warn", "Failed to commit transaction"), c.commit_warning);
    // A plain statement on the one-connection pool shows its connection was handed back usable.
    ASSERT_TRUE(one->Exec(ctx_, "SELECT 1").ok());  // the one connection is usable again
  }

  {
    // Rows of the first statement come back as from any other.
    auto tx = one->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    int64_t n = 0;
    // 6 * 7::bigint yields 42 as a bigint, returned as the rows of the transaction's first
    // statement.
    ASSERT_TRUE((*tx)->QueryRow(ctx_, "SELECT 6 * 7::bigint").Scan(n).ok());
    EXPECT_EQ(n, 42);
    (*tx)->Close();
  }
  {
    // A first statement that never left (its context already cancelled) opens nothing; the
    // next one opens the transaction and commits with it.
    auto tx = one->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    auto source = std::make_shared<CancelSource>();
    source->Cancel();
    // The Exec with the cancelled context fails with ErrCanceled. Afterwards id 9 must be absent
    // (nine == 0) while 10 is committed (ten == 1).
    EXPECT_TRUE(
        Is((*tx)->Exec(ctx_.WithCancel(source), "INSERT INTO scratch (id) VALUES (9)").status(),
           ErrCanceled));
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO scratch (id) VALUES (10)").ok());
    EXPECT_TRUE(inTransaction(**tx));
    (*tx)->Close();
    // FILTER counts both ids with a single query.
    int64_t nine = -1, ten = -1;
    ASSERT_TRUE(pool()
                    .QueryRow(ctx_,
                              "SELECT count(*) FILTER (WHERE id = 9), count(*) FILTER (WHERE id = "
                              "10) FROM scratch")
                    .Scan(nine, ten)
                    .ok());
    EXPECT_EQ(nine, 0);
    EXPECT_EQ(ten, 1);
  }
  {
    // A transaction that runs nothing sends nothing and returns its connection.
    capturedLogs logs;
    // One transaction is closed without running anything, and a second is dropped through reset()
    // without Close. Neither may produce any log line, and the single connection must serve the
    // following Exec.
    auto tx = one->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    (*tx)->Close();
    auto dropped = one->Begin(ctx_);
    ASSERT_TRUE(dropped.ok());
    dropped->reset();
    EXPECT_TRUE(logs.lines().empty());
    ASSERT_TRUE(one->Exec(ctx_, "SELECT 1").ok());  // the one connection is usable again
  }
}

// Writes sent with the commit in one round trip: committed all together or not at all, with
// the failure reported instead of logged, and the pool's one connection clean afterwards.
TEST_F(PoolTest, ExecThenCommitWritesAllOrNothing) {
  auto one = newPool("pool_max_conns=1");
  ASSERT_TRUE(one);
  // The text stays the same in every case, so the "prepared already" case reuses the statement
  // prepared on the one connection by an earlier case.
  constexpr std::string_view kInsert = "INSERT INTO scratch (id, note) VALUES ($1, $2)";
  const std::string a = "a", b = "b";
  struct Case {
    const char* name;
    std::vector<int64_t> before;  // ids inserted by ordinary statements first
    std::vector<int64_t> batch;   // ids inserted by the batch
    const char* code;             // expected SQLSTATE, "" for success
    int64_t rows_after;
  } cases[] = {
      {"two writes", {}, {1, 2}, "", 2},
      {"the same statement again, prepared already", {}, {3}, "", 1},
      {"after an ordinary statement", {4}, {5}, "", 2},
      {"nothing to write, something to commit", {6}, {}, "", 1},
      {"nothing at all", {}, {}, "", 0},
      {"the second write fails", {}, {7, 7}, "23505", 0},
      {"it fails after an ordinary statement", {8}, {8}, "23505", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool().Exec(ctx_, "DELETE FROM scratch").ok());
    capturedLogs logs;
    auto tx = one->Begin(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    for (int64_t id : c.before) ASSERT_TRUE((*tx)->Exec(ctx_, kInsert, {id, a}).ok());
    std::vector<Statement> batch;
    for (int64_t id : c.batch) batch.push_back({kInsert, {id, b}});
    // One call sends the batch and the commit together, and returns any failure as its Status.
    const Status st = (*tx)->ExecThenCommit(ctx_, batch);
    EXPECT_EQ(st.ok() ? "" : st.code(), c.code) << st.message();
    EXPECT_EQ(count(), c.rows_after);
    // Unlike a failed commit at Close, a failed ExecThenCommit is reported through its Status and
    // must not log the warning.
    EXPECT_FALSE(logs.has("warn", "Failed to commit transaction"));
    // ExecThenCommit ends the transaction whether it succeeds or fails, so a second call gets
    // ErrTxClosed.
    EXPECT_TRUE(Is((*tx)->ExecThenCommit(ctx_, {}), ErrTxClosed));
    (*tx)->Close();                                 // already ended: does nothing
    ASSERT_TRUE(one->Exec(ctx_, "SELECT 1").ok());  // the one connection is usable again
  }
  {
    // Only the handle that began the transaction can end it.
    EXPECT_TRUE(Is(pool().ExecThenCommit(ctx_, {}), ErrNotTransaction));
    auto tx = one->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    auto inner = (*tx)->Begin(ctx_);
    ASSERT_TRUE(inner.ok());
    EXPECT_TRUE(Is((*inner)->ExecThenCommit(ctx_, {}), ErrNotTransaction));
    (*tx)->Close();
  }
}

TEST_F(PoolTest, CancellingTheContextCancelsTheStatement) {
  auto source = std::make_shared<CancelSource>();
  Context ctx = ctx_.WithCancel(source);
  // Cancels after 200ms while pg_sleep(30) is running. The 10-second bound shows the statement
  // returned early instead of waiting out 30 seconds.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    source->Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = pool().Exec(ctx, "SELECT pg_sleep(30)");
  // Joined before the asserts, because the thread captures locals by reference and destroying a
  // joinable std::thread calls std::terminate.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.status(), ErrCanceled)) << r.status().message();
  // An already-cancelled context does not reach the server; the pool still works.
  EXPECT_TRUE(Is(pool().Exec(ctx, "SELECT 1").status(), ErrCanceled));
  EXPECT_TRUE(pool().Exec(ctx_, "SELECT 1").ok());
}

TEST_F(PoolTest, WaitingForAConnectionEndsWithTheContext) {
  auto one = newPool("pool_max_conns=1");
  ASSERT_TRUE(one);
  // The open transaction holds the only connection, so the Exec below has to wait for it.
  auto tx = one->Begin(ctx_);  // holds the only connection
  ASSERT_TRUE(tx.ok());
  auto source = std::make_shared<CancelSource>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    source->Cancel();
  });
  // Cancelling the context ends the wait with ErrCanceled.
  auto r = one->Exec(ctx_.WithCancel(source), "SELECT 1");
  canceller.join();
  EXPECT_TRUE(Is(r.status(), ErrCanceled)) << r.status().message();
  (*tx)->Close();
  // Once the transaction is closed, its connection serves the next statement.
  EXPECT_TRUE(one->Exec(ctx_, "SELECT 1").ok());
  // After Close, the pool refuses work with ErrPoolClosed.
  one->Close();
  EXPECT_TRUE(Is(one->Exec(ctx_, "SELECT 1").status(), ErrPoolClosed));
}

TEST_F(PoolTest, PoolSizeIsBounded) {
  auto two = newPool("pool_max_conns=2");
  ASSERT_TRUE(two);
  std::mutex mu;
  std::set<int64_t> pids;
  std::vector<std::thread> threads;
  threads.reserve(6);
  for (int i = 0; i < 6; ++i) {
    // Six concurrent statements, each sleeping 0.1s, record the backend pid that served them. The
    // set is shared, so inserts take the mutex.
    threads.emplace_back([&] {
      int64_t pid = 0;
      Status s = two->QueryRow(ctx_, "SELECT pg_backend_pid() FROM pg_sleep(0.1)").Scan(pid);
      EXPECT_TRUE(s.ok()) << s.message();
      std::lock_guard<std::mutex> lock(mu);
      pids.insert(pid);
    });
  }
  for (auto& t : threads) t.join();
  // At most two distinct pids means the pool never used more than two connections, even with six
  // callers.
  EXPECT_LE(pids.size(), 2u);
  EXPECT_GE(pids.size(), 1u);
}

TEST_F(PoolTest, RecoversAfterItsConnectionsAreTerminated) {
  // A random application_name marks this pool's backends, so the test finds and terminates only
  // these, even when other sessions share the server.
  const std::string app = "velmo_recovery_" + HexEncode(RandomBytes(4));
  auto p = newPool("pool_max_conns=3&application_name=" + app);
  ASSERT_TRUE(p);
  // Open all three connections at once.
  std::vector<std::thread> threads;
  threads.reserve(3);
  // Three overlapping 0.2-second sleeps keep three connections busy at once; the count that
  // follows expects exactly three backends.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(p->Exec(ctx_, "SELECT pg_sleep(0.2)").ok()); });
  }
  for (auto& t : threads) t.join();
  // Counted through the fixture pool, not through p, whose connections are about to be killed.
  auto count_backends = [&] {
    int64_t n = -1;
    EXPECT_TRUE(pool()
                    .QueryRow(ctx_,
                              "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1",
                              {app})
                    .Scan(n)
                    .ok());
    return n;
  };
  ASSERT_EQ(count_backends(), 3);
  ASSERT_TRUE(pool()
                  .Exec(ctx_,
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                        "WHERE application_name = $1",
                        {app})
                  .ok());
  // Termination completes asynchronously. This polls up to 100 times, 20ms apart (about 2
  // seconds), until no backend with the name remains.
  for (int i = 0; i < 100 && count_backends() != 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(count_backends(), 0);

  // Every following statement succeeds on fresh connections; the pool is the same object.
  for (int i = 0; i < 6; ++i) {
    // Inserts ids 100 to 105. All six must succeed after the pool replaces its dead connections.
    SCOPED_TRACE(i);
    auto r = p->Exec(ctx_, "INSERT INTO scratch (id) VALUES ($1)", {100 + i});
    EXPECT_TRUE(r.ok()) << r.status().message();
  }
  EXPECT_EQ(count(), 6);
}

TEST_F(PoolTest, AConnectionLostMidStatementIsReplaced) {
  const std::string app = "velmo_midstatement_" + HexEncode(RandomBytes(4));
  auto one = newPool("pool_max_conns=1&application_name=" + app);
  ASSERT_TRUE(one);
  // Starts as an error, so a runner that never assigns still fails. It is written by the runner
  // thread and read only after join.
  velmo::Result<db::Result> slow = Status::Message("not run");
  std::thread runner([&] { slow = one->Exec(ctx_, "SELECT pg_sleep(30)"); });
  // Terminate the backend once the statement is running on it.
  int64_t killed = 0;
  // Polls every 20ms, up to 200 times (about 4 seconds). count(pg_terminate_backend(pid)) both
  // terminates the matching backend and counts it, so killed becomes 1 once the sleeping statement
  // has been hit.
  for (int i = 0; i < 200 && killed == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(pool()
                    .QueryRow(ctx_,
                              "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                              "WHERE application_name = $1 AND query LIKE 'SELECT pg_sleep%'",
                              {app})
                    .Scan(killed)
                    .ok());
  }
  runner.join();
  ASSERT_EQ(killed, 1);
  ASSERT_FALSE(slow.ok());
  // The broken connection is reported with a non-empty code.
  EXPECT_FALSE(slow.status().code().empty()) << slow.status().message();
  // The only pooled connection was the broken one; the next statement gets a new one.
  auto next = one->Exec(ctx_, "SELECT 1");
  EXPECT_TRUE(next.ok()) << next.status().message();
}

TEST_F(PoolTest, StatementsArePreparedOncePerConnection) {
  auto one = newPool("pool_max_conns=1");
  ASSERT_TRUE(one);
  constexpr std::string_view kSelect = "SELECT note FROM scratch WHERE id = $1";
  ASSERT_TRUE(pool().Exec(ctx_, "INSERT INTO scratch (id, note) VALUES (1, 'x')").ok());
  // The same text runs five times on the pool's only connection.
  for (int i = 0; i < 5; ++i) {
    std::string note;
    ASSERT_TRUE(one->QueryRow(ctx_, kSelect, {1}).Scan(note).ok());
  }
  // Same (only) connection: its prepared statements are visible to it.
  int64_t prepared = 0, runs = 0;
  // Runs on one itself, because pg_prepared_statements lists only the statements of the current
  // session. Adding generic_plans and custom_plans gives the number of executions. This query's
  // own text differs, so the WHERE leaves it out.
  Status s =
      one->QueryRow(ctx_,
                    "SELECT count(*), COALESCE(sum(generic_plans + custom_plans), 0)::bigint "
                    "FROM pg_prepared_statements WHERE statement = $1",
                    {kSelect})
          .Scan(prepared, runs);
  ASSERT_TRUE(s.ok()) << s.message();
  // One entry executed five times means the statement was prepared once and then reused.
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(runs, 5);
}

}  // namespace
}  // namespace velmo::db
