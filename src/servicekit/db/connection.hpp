// Package db: the one narrow interface through which every store talks to PostgreSQL.
//
// Stores see `Connection`, `Result`, `Rows`, `Row` and `ErrNoRows`, never the client library.
// The same `Connection` stands for the whole pool (NewPostgresPool) and for one open
// transaction (Begin), so a store runs the same statements inside or outside a transaction.
//
//   auto row = conn.QueryRow(ctx, kSelectIdentity, {id});
//   std::string email;
//   std::optional<std::string> name;
//   if (Status s = row.Scan(email, name); !s.ok()) {
//     if (Is(s, db::ErrNoRows)) return ErrNotFound;
//     return s;
//   }
//
// Statement errors are Status values whose code() is the PostgreSQL SQLSTATE ("23505" unique
// violation, "23503" foreign-key violation, ...). Parameters are always sent separately from the
// statement text ($1, $2, ...); statement texts are meant to be fixed constants.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

struct pg_result;  // libpq's PGresult; kept opaque here.

namespace velmo::db {

// A single-row query matched nothing. Compare by identity: Is(status, db::ErrNoRows).
inline constexpr Error ErrNoRows{"no rows in result set"};
// The caller's context was cancelled before or while the statement ran.
inline constexpr Error ErrCanceled{"context canceled"};
// The pool was closed with Close().
inline constexpr Error ErrPoolClosed{"connection pool closed"};
// A transaction-bound Connection was used after its Close().
inline constexpr Error ErrTxClosed{"transaction already closed"};
// ExecThenCommit on something other than the handle that began a transaction.
inline constexpr Error ErrNotTransaction{"not the handle of a transaction"};

// A byte string (bytea). Kept apart from text so that the exact bytes round-trip.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One statement parameter. A Param only refers to the caller's value (text, byte strings and
// arrays are not copied): build it in the call, as in conn.Exec(ctx, kSql, {a, b, c}).
// An empty optional (or std::nullopt) is sent as NULL. Timestamps are sent with microsecond
// precision (finer digits are dropped).
class Param {
 public:
  Param(std::nullopt_t) : v_(std::monostate{}) {}           // NOLINT
  Param(std::string_view s) : v_(s) {}                      // NOLINT
  Param(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  Param(const char* s) : v_(std::string_view(s)) {}         // NOLINT
  Param(bool b) : v_(b) {}                                  // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Param(T i)
      : v_(static_cast<int64_t>(i)) {}                  // NOLINT
  Param(TimePoint t) : v_(t) {}                         // NOLINT
  Param(const Bytes& b) : v_(&b) {}                     // NOLINT
  Param(const std::vector<std::string>& a) : v_(&a) {}  // NOLINT
  template <typename T>
  Param(const std::optional<T>& o) : Param(std::nullopt) {  // NOLINT
    if (o.has_value()) *this = Param(*o);
  }

  using Value = std::variant<std::monostate, std::string_view, bool, int64_t, TimePoint,
                             const Bytes*, const std::vector<std::string>*>;
  const Value& value() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Value v_;
};

// One statement of a batch for ExecThenCommit. The parameters refer to the caller's values,
// which must outlive the call.
struct Statement {
  std::string_view sql;
  std::vector<Param> params;
};

// One scan destination; built implicitly by Rows::Scan / Row::Scan from a reference.
// A plain destination fails on NULL; an optional destination receives nullopt for NULL.
class Dest {
 public:
  using Target =
      std::variant<std::string*, int64_t*, int32_t*, bool*, TimePoint*, Bytes*,
                   std::vector<std::string>*, std::optional<std::string>*, std::optional<int64_t>*,
                   std::optional<int32_t>*, std::optional<bool>*, std::optional<TimePoint>*,
                   std::optional<Bytes>*, std::optional<std::vector<std::string>>*>;
  template <typename T>
  Dest(T* p) : t_(p) {}  // NOLINT
  const Target& target() const { return t_; }

 private:
  Target t_;
};

// The outcome of Exec: the command tag PostgreSQL returned ("UPDATE 3", "INSERT 0 1").
class Result {
 public:
  Result() = default;
  explicit Result(std::string tag) : tag_(std::move(tag)) {}
  // The number at the very end of the command tag; 0 when the tag ends in no digits
  // ("UPDATE 3" → 3, "INSERT 0 1" → 1, "DELETE 0" → 0, "BEGIN" → 0, "" → 0).
  int64_t RowsAffected() const;
  const std::string& CommandTag() const { return tag_; }

 private:
  std::string tag_;
};

// A cursor over the rows of a query. The rows are already held in memory and the connection
// they came from is back in the pool, so holding a Rows never blocks other statements and
// iterating cannot fail; the destructor frees the result memory. Not thread-safe.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows() = default;

  // Advances to the next row; false at the end. Call before the first Scan.
  bool Next();
  // Copies the current row's columns, in order, into `dest` (one destination per column).
  // Fails when the column count differs, when a NULL meets a non-optional destination, or when
  // a value does not convert; the text says which column.
  template <typename... T>
  Status Scan(T&... dest) {
    if constexpr (sizeof...(T) == 0) {
      return scan({});
    } else {
      const Dest d[] = {Dest(&dest)...};
      return scan(std::span<const Dest>(d));
    }
  }
  // Number of rows and columns.
  int RowCount() const;
  int ColumnCount() const;

  // For the implementation: takes ownership of a PGresult.
  explicit Rows(pg_result* res);
  Status scan(std::span<const Dest> dest) const;

 private:
  struct Free {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Free> res_;
  int row_ = -1;
};

// Runs `scan(rows, item)` on a default-constructed T for each row of a query and collects the
// items in order. Returns the query's failure, or the first row's failure (what was read so far
// is dropped).
//   return db::CollectRows<Key>(conn_.Query(ctx, kList, {id}), [](db::Rows& r, Key& k) {
//     return r.Scan(k.id, k.label);
//   });
template <typename T, typename ScanFn>
velmo::Result<std::vector<T>> CollectRows(velmo::Result<Rows> rows, ScanFn&& scan) {
  VELMO_ASSIGN_OR_RETURN(Rows cursor, std::move(rows));
  std::vector<T> out;
  while (cursor.Next()) {
    T item{};
    VELMO_RETURN_IF_ERROR(scan(cursor, item));
    out.push_back(std::move(item));
  }
  return out;
}

// A single-row query. Errors of the query itself surface in Scan.
class Row {
 public:
  explicit Row(Status err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  // Scans the first row like Rows::Scan. Returns ErrNoRows when the query returned no row,
  // the query's own error when it failed. Extra rows are ignored.
  template <typename... T>
  Status Scan(T&... dest) {
    if (!err_.ok()) return err_;
    if (!rows_.Next()) return ErrNoRows;
    return rows_.Scan(dest...);
  }

 private:
  Status err_;
  Rows rows_;
};

// The number of rows a statement changed, or the statement's failure.
//   return db::RowsAffected(conn_.Exec(ctx, kDeleteExpired, {now}));
inline velmo::Result<int64_t> RowsAffected(velmo::Result<Result> exec) {
  VELMO_ASSIGN_OR_RETURN(Result done, std::move(exec));
  return done.RowsAffected();
}

// The integer in the first column of a single-row query, such as a count; ErrNoRows when there
// is no row, or the query's failure.
inline velmo::Result<int64_t> ScanInt64(Row row) {
  int64_t n = 0;
  VELMO_RETURN_IF_ERROR(row.Scan(n));
  return n;
}

// The interface every store uses. The pool implementation is safe for use by any number of
// threads at once (each statement borrows a pooled connection for its duration); a
// transaction-bound Connection belongs to the thread that began it and must not be shared.
//
// Every statement operation takes the caller's context first: cancelling it cancels the running
// statement (the server is asked to stop it) and ends a wait for a free pooled connection; both
// fail with ErrCanceled.
class Connection {
 public:
  virtual ~Connection() = default;

  // Pool: starts a transaction (server default isolation and access mode) on one pooled
  // connection and returns a Connection bound to it; the caller must Close it exactly once.
  // Transaction: returns a handle on the same transaction (no nesting, no savepoint) whose
  // Close does nothing; the outer handle still ends the transaction.
  // Fails when no connection can be had or BEGIN fails.
  virtual velmo::Result<std::unique_ptr<Connection>> Begin(const Context& ctx) = 0;

  // Pool: closes the pool; idle connections are closed at once, busy ones when they come back,
  // and every later statement fails with ErrPoolClosed.
  // Transaction: ends the transaction with COMMIT under the context given to Begin. When a
  // statement inside it failed, the server turns that COMMIT into a rollback; a commit that
  // does not commit is logged as the warning "Failed to commit transaction" (with the error)
  // on that context's logger and not reported. Statements that succeeded before the caller's
  // own error are committed. A transaction handle destroyed without Close rolls back.
  virtual void Close() = 0;

  // Transaction (the handle Begin on the pool returned): runs `statements` in order and ends
  // the transaction, all in one round trip to the server — for writes whose outcome is not
  // needed before the commit. Commits only when every statement succeeded; returns the first
  // statement's failure, or the commit's own failure, instead of logging it as Close does. The
  // transaction is closed afterwards either way. Anything else: ErrNotTransaction.
  virtual Status ExecThenCommit(const Context& ctx, std::span<const Statement> statements) {
    (void)ctx;
    (void)statements;
    return ErrNotTransaction;
  }

  // Runs a statement that returns no rows of interest. On failure the Status carries the
  // SQLSTATE in code().
  velmo::Result<db::Result> Exec(const Context& ctx, std::string_view sql,
                                 std::initializer_list<Param> params = {}) {
    return DoExec(ctx, sql, std::span<const Param>(params.begin(), params.size()));
  }
  velmo::Result<db::Result> Exec(const Context& ctx, std::string_view sql,
                                 std::span<const Param> params) {
    return DoExec(ctx, sql, params);
  }

  // Runs a query and returns its rows (see Rows).
  velmo::Result<Rows> Query(const Context& ctx, std::string_view sql,
                            std::initializer_list<Param> params = {}) {
    return DoQuery(ctx, sql, std::span<const Param>(params.begin(), params.size()));
  }
  velmo::Result<Rows> Query(const Context& ctx, std::string_view sql,
                            std::span<const Param> params) {
    return DoQuery(ctx, sql, params);
  }

  // Runs a query expected to return one row; its errors (and ErrNoRows) surface in Row::Scan.
  Row QueryRow(const Context& ctx, std::string_view sql, std::initializer_list<Param> params = {}) {
    return QueryRow(ctx, sql, std::span<const Param>(params.begin(), params.size()));
  }
  Row QueryRow(const Context& ctx, std::string_view sql, std::span<const Param> params) {
    auto rows = DoQuery(ctx, sql, params);
    if (!rows.ok()) return Row(rows.status());
    return Row(std::move(rows).value());
  }

 protected:
  virtual velmo::Result<db::Result> DoExec(const Context& ctx, std::string_view sql,
                                           std::span<const Param> params) = 0;
  virtual velmo::Result<Rows> DoQuery(const Context& ctx, std::string_view sql,
                                      std::span<const Param> params) = 0;
};

// Creates the pool from a connection string (URL "postgres://..." or "key=value" form).
// Connections are opened on demand, so an unreachable server is not detected here; only an
// unusable connection string fails.
//
// Pool setting, removed before the string reaches the client library:
//   pool_max_conns=N  the most connections open at once (default: 2 × cores + 4, at least 4).
// A statement run on a pooled connection is prepared there once (on first use) and executed
// from the prepared form afterwards. A connection found broken (server restart, terminated
// backend) is closed and replaced by a new one on a later statement.
velmo::Result<std::unique_ptr<Connection>> NewPostgresPool(std::string_view conn_string);

// Applies the numbered migration files of `dir` (default "db/migrations", relative to the
// working directory) to the database behind `pool`, each file in its own transaction, keeping
// the number of the last applied file in the table "schema_version". Logs on the context's
// logger: "Migrating" {to}, "Migration success" {from, to}; and on failure one of
// "Failed to acquire database connection", "Failed to allocate migrator",
// "Failed to load migrations", "Failed to get current migration version", "Failed to migrate",
// "Failed to get new migration version" (error level), returning the same error.
// Only works on a pool created by NewPostgresPool.
Status RunPostgresMigrations(const Context& ctx, Connection& pool,
                             std::string_view dir = "db/migrations");

}  // namespace velmo::db
