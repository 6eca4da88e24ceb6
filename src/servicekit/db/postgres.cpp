// The PostgreSQL pool and transactions over libpq.
//
// Each pooled connection is used by one thread at a time and runs statements with the
// extended protocol: parameters travel apart from the text, and every statement is prepared
// once per connection on first use (a per-connection cache keyed by the statement text), then
// run from its prepared form. Statement texts are fixed constants, so the cache stays small.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "servicekit/db/connection.hpp"
#include "servicekit/db/conninfo.hpp"
#include "servicekit/db/internal.hpp"
#include "servicekit/logs/logger.hpp"
#include "servicekit/metrics/security.hpp"

namespace velmo::db {

namespace {

constexpr Oid kUnknownOid = 0;
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTimestamptzOid = 1184;
constexpr Oid kTextArrayOid = 1009;

// Past this many distinct statements on one connection, new ones run unprepared.
constexpr size_t kMaxPreparedPerConn = 1024;
// Used when the connection string sets no connect_timeout.
constexpr int kDefaultConnectTimeoutSeconds = 10;
// One round trip per new connection, so that every value has a single text form to read.
constexpr const char* kSessionSetup =
    "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO'; SET bytea_output TO 'hex'; "
    "SET client_encoding TO 'UTF8'";

struct PGresultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using resultPtr = std::unique_ptr<PGresult, PGresultFree>;

// libpq's own messages end in a line break and may span lines; log lines want one line.
std::string trimmed(const char* text) {
  std::string s;
  for (const char* p = text ? text : ""; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t') {
      if (!s.empty() && s.back() != ' ') s += ' ';
    } else {
      s += *p;
    }
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The server's error as a Status whose code() is the SQLSTATE.
Status errorFrom(const PGresult* res, PGconn* conn) {
  if (res == nullptr) {
    return Status::Message(trimmed(PQerrorMessage(conn)), "08006");
  }
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  if (primary == nullptr) {
    // Errors made inside libpq (lost connection) carry no fields.
    std::string msg = trimmed(PQresultErrorMessage(res));
    if (msg.empty()) msg = trimmed(PQerrorMessage(conn));
    return Status::Message(std::move(msg), state ? state : "08006");
  }
  std::string msg = severity ? std::string(severity) + ": " : "";
  msg += primary;
  if (state) {
    msg += " (SQLSTATE ";
    msg += state;
    msg += ")";
  }
  return Status::Message(std::move(msg), state ? state : "");
}

Status canceled(const Status& cause) {
  return Status::WithText(ErrCanceled, std::string(ErrCanceled.text) + ": " + cause.text());
}

// What PQcancel needs, shared with cancellation callbacks that may outlive the connection.
struct cancelHandle {
  std::mutex mu;
  PGcancel* cancel = nullptr;  // guarded by mu
  uint64_t running = 0;        // guarded by mu: id of the statement in flight, 0 when none
};

// One libpq connection with its prepared-statement cache.
class pgConn {
 public:
  explicit pgConn(PGconn* conn) : conn_(conn), cancel_(std::make_shared<cancelHandle>()) {
    cancel_->cancel = PQgetCancel(conn);
  }
  ~pgConn() {
    {
      std::lock_guard<std::mutex> lock(cancel_->mu);
      if (cancel_->cancel) PQfreeCancel(cancel_->cancel);
      cancel_->cancel = nullptr;
    }
    PQfinish(conn_);
  }
  pgConn(const pgConn&) = delete;
  pgConn& operator=(const pgConn&) = delete;

  PGconn* raw() const { return conn_; }
  // Also true when a pipeline was left open: such a connection cannot run plain statements.
  bool broken() const {
    return PQstatus(conn_) != CONNECTION_OK || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
  }
  bool idleInTx() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

  // True when an idle connection may be handed out: still open and nothing unexpected waiting
  // on its socket. A server that ended the session (restart, pg_terminate_backend) leaves an
  // error message and end-of-file there, which this sees before any statement is sent.
  bool healthyIdle() const {
    if (broken() || !idleInTx()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    return r == 0;
  }

  // Runs one statement. `prepare` uses (and fills) the prepared-statement cache.
  velmo::Result<resultPtr> run(const Context& ctx, std::string_view sql,
                               std::span<const Param> params, bool prepare);

  // One command of a pipeline; `prepare` uses (and fills) the prepared-statement cache.
  struct pipedCommand {
    std::string_view sql;
    std::span<const Param> params;
    bool prepare;
  };
  // Sends the commands in one round trip and reads every answer. Returns the result of command
  // `want`, or the first failure (the server skips the commands after it).
  velmo::Result<resultPtr> runPipeline(const Context& ctx, std::span<const pipedCommand> cmds,
                                       size_t want);

  // Runs text in the simple protocol (several statements allowed, no parameters).
  velmo::Result<resultPtr> runScript(const Context& ctx, std::string_view sql);

  size_t preparedCount() const { return prepared_.size(); }

 private:
  // Registers for cancellation for the duration of one statement.
  class cancelScope {
   public:
    cancelScope(const Context& ctx, std::shared_ptr<cancelHandle> h, uint64_t id)
        : src_(ctx.Canceller()), h_(std::move(h)) {
      if (src_ == nullptr) return;
      {
        std::lock_guard<std::mutex> lock(h_->mu);
        h_->running = id;
      }
      std::weak_ptr<cancelHandle> weak = h_;
      cb_ = src_->OnCancel([weak, id] {
        auto handle = weak.lock();
        if (!handle) return;
        std::lock_guard<std::mutex> lock(handle->mu);
        // Only the statement this scope was made for: the connection may have moved on.
        if (handle->running != id || handle->cancel == nullptr) return;
        char err[256];
        PQcancel(handle->cancel, err, sizeof err);
      });
    }
    ~cancelScope() {
      if (src_ == nullptr) return;
      {
        std::lock_guard<std::mutex> lock(h_->mu);
        h_->running = 0;
      }
      if (cb_ >= 0) src_->Remove(cb_);
    }
    cancelScope(const cancelScope&) = delete;
    cancelScope& operator=(const cancelScope&) = delete;

   private:
    CancelSource* src_;
    std::shared_ptr<cancelHandle> h_;
    int cb_ = -1;
  };

  velmo::Result<resultPtr> finish(const Context& ctx, PGresult* res);

  PGconn* conn_;
  std::shared_ptr<cancelHandle> cancel_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text → name
  uint64_t next_name_ = 0;
  uint64_t next_run_ = 0;
};

// Converted parameters in the arrays libpq wants.
struct wireParams {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;

  explicit wireParams(std::span<const Param> params) {
    const size_t n = params.size();
    storage.resize(n);
    values.resize(n);
    lengths.resize(n);
    formats.resize(n);
    types.resize(n);
    for (size_t i = 0; i < n; ++i) {
      std::string& s = storage[i];
      bool null = false;
      Oid type = kUnknownOid;
      int format = 0;
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              null = true;
            } else if constexpr (std::is_same_v<V, std::string_view>) {
              // Unknown type: the server infers it from the statement (uuid columns, casts).
              s.assign(v);
            } else if constexpr (std::is_same_v<V, bool>) {
              s = v ? "t" : "f";
              type = kBoolOid;
            } else if constexpr (std::is_same_v<V, int64_t>) {
              s = std::to_string(v);
              type = kInt8Oid;
            } else if constexpr (std::is_same_v<V, TimePoint>) {
              s = detail::FormatTimestamp(v);
              type = kTimestamptzOid;
            } else if constexpr (std::is_same_v<V, const Bytes*>) {
              // Binary format: the bytes go as they are, no escaping.
              s = v->data;
              type = kByteaOid;
              format = 1;
            } else {
              s = detail::FormatTextArray(*v);
              type = kTextArrayOid;
            }
          },
          params[i].value());
      types[i] = type;
      formats[i] = format;
      lengths[i] = static_cast<int>(s.size());
      values[i] = null ? nullptr : s.c_str();
    }
  }
};

velmo::Result<resultPtr> pgConn::finish(const Context& ctx, PGresult* raw_res) {
  resultPtr res(raw_res);
  const ExecStatusType st = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
  Status err = errorFrom(res.get(), conn_);
  // Drain anything left of this exchange so the connection is ready for the next one.
  while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
  if (ctx.Cancelled() && (err.code() == "57014" || broken())) return canceled(err);
  return err;
}

velmo::Result<resultPtr> pgConn::run(const Context& ctx, std::string_view sql,
                                     std::span<const Param> params, bool prepare) {
  if (ctx.Cancelled()) return ErrCanceled;
  wireParams wire(params);
  const int n = static_cast<int>(params.size());
  cancelScope scope(ctx, cancel_, ++next_run_);

  std::string key(sql);
  auto it = prepared_.find(key);
  if (it == prepared_.end() && prepare && prepared_.size() < kMaxPreparedPerConn) {
    std::string name = "velmo_" + std::to_string(++next_name_);
    VELMO_RETURN_IF_ERROR(
        finish(ctx, PQprepare(conn_, name.c_str(), key.c_str(), n, wire.types.data())));
    it = prepared_.emplace(std::move(key), std::move(name)).first;
  }
  if (it == prepared_.end()) {
    std::string text(sql);
    return finish(ctx, PQexecParams(conn_, text.c_str(), n, wire.types.data(), wire.values.data(),
                                    wire.lengths.data(), wire.formats.data(), 0));
  }
  auto res = finish(ctx, PQexecPrepared(conn_, it->second.c_str(), n, wire.values.data(),
                                        wire.lengths.data(), wire.formats.data(), 0));
  if (!res.ok() && (res.status().code() == "26000" || res.status().code() == "0A000")) {
    // The prepared form is gone (DISCARD) or stale after a schema change: prepare it afresh
    // next time.
    std::string dealloc = "DEALLOCATE " + it->second;
    prepared_.erase(it);
    if (res.status().code() == "0A000" && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      PQclear(PQexec(conn_, dealloc.c_str()));
    }
  }
  return res;
}

velmo::Result<resultPtr> pgConn::runPipeline(const Context& ctx, std::span<const pipedCommand> cmds,
                                             size_t want) {
  if (ctx.Cancelled()) return ErrCanceled;
  cancelScope scope(ctx, cancel_, ++next_run_);
  if (PQenterPipelineMode(conn_) != 1) return errorFrom(nullptr, conn_);

  // Per command: its statement name (empty: sent unprepared) and whether this pipeline
  // prepares it. A text that appears twice is prepared once.
  struct sending {
    std::string name;
    bool fresh = false;
  };
  std::vector<sending> plan(cmds.size());
  std::unordered_map<std::string_view, size_t> fresh_here;  // text → command that prepares it
  bool sent = true;
  for (size_t i = 0; i < cmds.size() && sent; ++i) {
    const pipedCommand& c = cmds[i];
    wireParams wire(c.params);
    const int n = static_cast<int>(c.params.size());
    if (c.prepare) {
      if (auto it = prepared_.find(std::string(c.sql)); it != prepared_.end()) {
        plan[i].name = it->second;
      } else if (auto f = fresh_here.find(c.sql); f != fresh_here.end()) {
        plan[i].name = plan[f->second].name;
      } else if (prepared_.size() + fresh_here.size() < kMaxPreparedPerConn) {
        plan[i].name = "velmo_" + std::to_string(++next_name_);
        plan[i].fresh = true;
        fresh_here.emplace(c.sql, i);
        const std::string text(c.sql);
        sent = PQsendPrepare(conn_, plan[i].name.c_str(), text.c_str(), n, wire.types.data()) == 1;
      }
    }
    if (!sent) break;
    if (!plan[i].name.empty()) {
      sent = PQsendQueryPrepared(conn_, plan[i].name.c_str(), n, wire.values.data(),
                                 wire.lengths.data(), wire.formats.data(), 0) == 1;
    } else {
      const std::string text(c.sql);
      sent = PQsendQueryParams(conn_, text.c_str(), n, wire.types.data(), wire.values.data(),
                               wire.lengths.data(), wire.formats.data(), 0) == 1;
    }
  }
  sent = sent && PQpipelineSync(conn_) == 1;
  if (!sent) {
    // Only a broken connection refuses to queue; the pool discards it.
    Status err = errorFrom(nullptr, conn_);
    return ctx.Cancelled() ? canceled(err) : err;
  }

  // Each queued message yields its result and then a null; the sync yields one result.
  auto next = [this]() -> resultPtr {
    resultPtr r(PQgetResult(conn_));
    if (r && PQresultStatus(r.get()) != PGRES_PIPELINE_SYNC) {
      while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    }
    return r;
  };
  const auto ok = [](const resultPtr& r) {
    const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  };
  // The first failure is the one to report; the commands after it were skipped because of it.
  Status err = OkStatus();
  bool failed = false;
  size_t failed_at = 0;
  resultPtr wanted;
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (plan[i].fresh) {
      resultPtr prep = next();
      if (ok(prep)) {
        prepared_.emplace(std::string(cmds[i].sql), plan[i].name);
      } else if (!failed) {
        err = errorFrom(prep.get(), conn_);
        failed = true;
        failed_at = i;
      }
    }
    resultPtr res = next();
    if (!ok(res) && !failed) {
      err = errorFrom(res.get(), conn_);
      failed = true;
      failed_at = i;
    }
    if (i == want) wanted = std::move(res);
  }
  while (PGresult* rest = PQgetResult(conn_)) {
    const bool sync = PQresultStatus(rest) == PGRES_PIPELINE_SYNC;
    PQclear(rest);
    if (sync) break;
  }
  if (PQexitPipelineMode(conn_) != 1 && err.ok()) err = errorFrom(nullptr, conn_);
  if (failed && !plan[failed_at].fresh && !plan[failed_at].name.empty() &&
      (err.code() == "26000" || err.code() == "0A000")) {
    // The prepared form is gone or stale: prepare it afresh next time (the server drops the
    // old name with the session).
    prepared_.erase(std::string(cmds[failed_at].sql));
  }
  if (!err.ok()) {
    if (ctx.Cancelled() && (err.code() == "57014" || broken())) return canceled(err);
    return err;
  }
  return wanted;
}

velmo::Result<resultPtr> pgConn::runScript(const Context& ctx, std::string_view sql) {
  if (ctx.Cancelled()) return ErrCanceled;
  cancelScope scope(ctx, cancel_, ++next_run_);
  std::string text(sql);
  // PQexec returns the last statement's result; an error stops the script there.
  return finish(ctx, PQexec(conn_, text.c_str()));
}

// Opens one connection, honouring the context and connect_timeout while it waits.
velmo::Result<std::unique_ptr<pgConn>> connect(const Context& ctx, const std::string& conninfo,
                                               int timeout_seconds) {
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (raw == nullptr) return Status::Message("out of memory opening a database connection");
  std::unique_ptr<pgConn> conn;
  auto fail = [&](std::string why) -> Status {
    std::string msg = trimmed(PQerrorMessage(raw));
    if (conn) {
      conn.reset();
    } else {
      PQfinish(raw);
    }
    return Status::Message(std::move(why) + (msg.empty() ? "" : ": " + msg), "08001");
  };
  if (PQstatus(raw) == CONNECTION_BAD) return fail("failed to connect to the database");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  while (poll_status != PGRES_POLLING_OK) {
    if (poll_status == PGRES_POLLING_FAILED) return fail("failed to connect to the database");
    pollfd p{PQsocket(raw),
             static_cast<short>(poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    while (true) {
      if (ctx.Cancelled()) {
        PQfinish(raw);
        return ErrCanceled;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return fail("timed out connecting to the database");
      }
      const int r = ::poll(&p, 1, 50);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return fail("failed to connect to the database");
    }
    poll_status = PQconnectPoll(raw);
  }
  // Server notices ("relation already exists, skipping") are not errors; keep them off stderr.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  conn = std::make_unique<pgConn>(raw);
  resultPtr setup(PQexec(raw, kSessionSetup));
  if (!setup || PQresultStatus(setup.get()) != PGRES_COMMAND_OK) {
    Status err = errorFrom(setup.get(), raw);
    return err.Wrap("failed to set up the database session");
  }
  return conn;
}

// The shared state of one pool; connections out on loan keep it alive.
class poolState : public std::enable_shared_from_this<poolState> {
 public:
  poolState(std::string conninfo, int max_conns, int connect_timeout)
      : conninfo_(std::move(conninfo)), max_(max_conns), connect_timeout_(connect_timeout) {}

  // Takes an idle healthy connection, opens a new one while under the limit, or waits for one
  // to come back (until the context is cancelled).
  velmo::Result<std::unique_ptr<pgConn>> acquire(const Context& ctx) {
    std::vector<std::unique_ptr<pgConn>> stale;  // closed outside the lock
    int cb = -1;
    CancelSource* src = nullptr;
    auto cleanup = [&] {
      if (cb >= 0) src->Remove(cb);
    };
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (closed_) {
        lock.unlock();
        cleanup();
        return ErrPoolClosed;
      }
      if (ctx.Cancelled()) {
        lock.unlock();
        cleanup();
        return ErrCanceled;
      }
      if (!idle_.empty()) {
        std::unique_ptr<pgConn> c = std::move(idle_.back());
        idle_.pop_back();
        publish();
        // The health check is a system call: keep it outside the lock every request takes.
        lock.unlock();
        if (c->healthyIdle()) {
          cleanup();
          return c;
        }
        stale.push_back(std::move(c));
        lock.lock();
        --open_;
        publish();
        continue;
      }
      if (open_ < max_) {
        ++open_;
        publish();
        lock.unlock();
        cleanup();
        stale.clear();
        auto c = connect(ctx, conninfo_, connect_timeout_);
        if (!c.ok()) {
          std::lock_guard<std::mutex> relock(mu_);
          --open_;
          publish();
          cv_.notify_one();
        }
        return c;
      }
      if (cb < 0 && ctx.Canceller() != nullptr) {
        // Wake this wait when the context is cancelled. Registered without the lock held,
        // since an already-cancelled source runs the callback at once.
        lock.unlock();
        src = ctx.Canceller();
        std::weak_ptr<poolState> weak = weak_from_this();
        cb = src->OnCancel([weak] {
          if (auto self = weak.lock()) {
            std::lock_guard<std::mutex> l(self->mu_);
            self->cv_.notify_all();
          }
        });
        lock.lock();
        continue;
      }
      cv_.wait(lock);
    }
  }

  // Gives a connection back. A broken one, or one left inside a transaction, is closed and
  // its place freed, so that the next acquire opens a fresh connection.
  void release(std::unique_ptr<pgConn> c) {
    if (!c) return;
    const bool keep = !c->broken() && c->idleInTx();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (keep && !closed_) {
        idle_.push_back(std::move(c));
      } else {
        --open_;
      }
      publish();
    }
    // Woken after the unlock, a waiter finds the mutex free instead of blocking on it again.
    cv_.notify_one();
    c.reset();
  }

  void close() {
    std::vector<std::unique_ptr<pgConn>> idle;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      idle.swap(idle_);
      publish();
      cv_.notify_all();
    }
  }

 private:
  // Shows the counts as velmo_db_pool_connections. Called with mu_ held.
  void publish() {
    static metrics::Gauge& idle_gauge = metrics::DBPoolConnections("idle");
    static metrics::Gauge& in_use_gauge = metrics::DBPoolConnections("in_use");
    const auto idle = static_cast<double>(idle_.size());
    idle_gauge.Set(idle);
    in_use_gauge.Set(open_ - idle);
  }

  const std::string conninfo_;
  const int max_;
  const int connect_timeout_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<pgConn>> idle_;  // guarded by mu_; most recently used last
  int open_ = 0;                               // guarded by mu_: idle + lent + connecting
  bool closed_ = false;                        // guarded by mu_
};

// A connection on loan; goes back to the pool on every path.
class lease {
 public:
  lease(std::shared_ptr<poolState> pool, std::unique_ptr<pgConn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~lease() { reset(); }
  // Gives the connection back now; the lease must not be used afterwards.
  void reset() {
    if (conn_) pool_->release(std::move(conn_));
  }
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;
  pgConn& operator*() const { return *conn_; }
  pgConn* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<poolState> pool_;
  std::unique_ptr<pgConn> conn_;
};

velmo::Result<db::Result> toResult(velmo::Result<resultPtr> res) {
  VELMO_ASSIGN_OR_RETURN(const resultPtr r, std::move(res));
  return db::Result(PQcmdStatus(r.get()));
}

velmo::Result<Rows> toRows(velmo::Result<resultPtr> res) {
  VELMO_ASSIGN_OR_RETURN(resultPtr r, std::move(res));
  return Rows(r.release());
}

// A second handle on an open transaction (Begin inside a transaction). Close does nothing;
// the handle that Begin on the pool returned ends the transaction.
class txView final : public Connection {
 public:
  explicit txView(Connection& tx) : tx_(tx) {}
  velmo::Result<std::unique_ptr<Connection>> Begin(const Context&) override {
    return std::unique_ptr<Connection>(std::make_unique<txView>(tx_));
  }
  void Close() override {}

 protected:
  velmo::Result<db::Result> DoExec(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params) override {
    return tx_.Exec(ctx, sql, params);
  }
  velmo::Result<Rows> DoQuery(const Context& ctx, std::string_view sql,
                              std::span<const Param> params) override {
    return tx_.Query(ctx, sql, params);
  }

 private:
  Connection& tx_;
};

class postgresTransaction final : public Connection {
 public:
  postgresTransaction(std::shared_ptr<poolState> pool, std::unique_ptr<pgConn> conn,
                      Context begin_ctx)
      : conn_(std::move(pool), std::move(conn)), ctx_(std::move(begin_ctx)) {}

  ~postgresTransaction() override {
    if (closed_) return;
    // Never closed: the caller lost track of it. Nothing of it may be committed by accident.
    closed_ = true;
    if (!begun_) return;
    auto res = conn_->run(Context(), "ROLLBACK", {}, false);
    if (!res.ok()) {
      logs::FromContext(ctx_).Warn("Failed to rollback transaction", {logs::Err(res.status())});
    }
    conn_.reset();
  }

  velmo::Result<std::unique_ptr<Connection>> Begin(const Context&) override {
    if (closed_) return ErrTxClosed;
    return std::unique_ptr<Connection>(std::make_unique<txView>(*this));
  }

  Status ExecThenCommit(const Context& ctx, std::span<const Statement> statements) override {
    if (closed_) return ErrTxClosed;
    closed_ = true;
    if (!begun_ && statements.empty()) {
      conn_.reset();
      return OkStatus();
    }
    std::vector<pgConn::pipedCommand> cmds;
    cmds.reserve(statements.size() + 2);
    if (!begun_) cmds.push_back({"BEGIN", {}, false});
    for (const Statement& st : statements) cmds.push_back({st.sql, st.params, true});
    cmds.push_back({"COMMIT", {}, false});
    Status err = commitOutcome(conn_->runPipeline(ctx, cmds, cmds.size() - 1));
    if (!conn_->broken() && !conn_->idleInTx()) {
      // A statement failed, so the server skipped the COMMIT after it (or the context was
      // cancelled): end the transaction here so the connection can be reused.
      (void)conn_->run(Context(), "ROLLBACK", {}, false);
    }
    conn_.reset();
    return err;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (!begun_) {
      conn_.reset();  // nothing ran: there is nothing to commit
      return;
    }
    Status err = commit();
    if (!err.ok()) {
      logs::FromContext(ctx_).Warn("Failed to commit transaction", {logs::Err(err)});
    }
    if (!conn_->broken() && !conn_->idleInTx()) {
      // The COMMIT never ran (cancelled context): end the transaction here so the connection
      // can be reused; if even that fails, the pool closes the connection.
      (void)conn_->run(Context(), "ROLLBACK", {}, false);
    }
    conn_.reset();
  }

 protected:
  velmo::Result<db::Result> DoExec(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params) override {
    if (closed_) return ErrTxClosed;
    return toResult(run(ctx, sql, params));
  }
  velmo::Result<Rows> DoQuery(const Context& ctx, std::string_view sql,
                              std::span<const Param> params) override {
    if (closed_) return ErrTxClosed;
    return toRows(run(ctx, sql, params));
  }

 private:
  // BEGIN goes out with the transaction's first statement.
  velmo::Result<resultPtr> run(const Context& ctx, std::string_view sql,
                               std::span<const Param> params) {
    if (begun_) return conn_->run(ctx, sql, params, true);
    const pgConn::pipedCommand cmds[] = {{"BEGIN", {}, false}, {sql, params, true}};
    auto res = conn_->runPipeline(ctx, cmds, 1);
    begun_ = !conn_->idleInTx();
    return res;
  }

  Status commit() { return commitOutcome(conn_->run(ctx_, "COMMIT", {}, false)); }

  static Status commitOutcome(const velmo::Result<resultPtr>& res) {
    VELMO_RETURN_IF_ERROR(res);
    // After a failed statement the server answers COMMIT with a rollback, not an error.
    if (std::string_view(PQcmdStatus(res->get())) == "ROLLBACK") {
      return Status::Message("commit unexpectedly resulted in rollback", "40000");
    }
    return OkStatus();
  }

  lease conn_;
  Context ctx_;
  bool closed_ = false;
  bool begun_ = false;  // BEGIN has reached the server (the connection is inside a transaction)
};

class postgresConnection final : public Connection {
 public:
  explicit postgresConnection(std::shared_ptr<poolState> pool) : pool_(std::move(pool)) {}

  velmo::Result<std::unique_ptr<Connection>> Begin(const Context& ctx) override {
    // The connection is reserved now; BEGIN travels with the first statement.
    VELMO_ASSIGN_OR_RETURN(auto conn, pool_->acquire(ctx));
    return std::unique_ptr<Connection>(
        std::make_unique<postgresTransaction>(pool_, std::move(conn), ctx));
  }

  void Close() override { pool_->close(); }

  std::shared_ptr<poolState> state() const { return pool_; }

 protected:
  velmo::Result<db::Result> DoExec(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params) override {
    VELMO_ASSIGN_OR_RETURN(auto conn, pool_->acquire(ctx));
    lease l(pool_, std::move(conn));
    return toResult(l->run(ctx, sql, params, true));
  }
  velmo::Result<Rows> DoQuery(const Context& ctx, std::string_view sql,
                              std::span<const Param> params) override {
    VELMO_ASSIGN_OR_RETURN(auto conn, pool_->acquire(ctx));
    lease l(pool_, std::move(conn));
    return toRows(l->run(ctx, sql, params, true));
  }

 private:
  std::shared_ptr<poolState> pool_;
};

class pgSession final : public detail::Session {
 public:
  pgSession(std::shared_ptr<poolState> pool, std::unique_ptr<pgConn> conn)
      : conn_(std::move(pool), std::move(conn)) {}
  velmo::Result<std::unique_ptr<Connection>> Begin(const Context&) override {
    return Status::Message("Begin is not available on a migration session");
  }
  void Close() override {}
  velmo::Result<db::Result> ExecScript(const Context& ctx, std::string_view sql) override {
    return toResult(conn_->runScript(ctx, sql));
  }

 protected:
  velmo::Result<db::Result> DoExec(const Context& ctx, std::string_view sql,
                                   std::span<const Param> params) override {
    return toResult(conn_->run(ctx, sql, params, false));
  }
  velmo::Result<Rows> DoQuery(const Context& ctx, std::string_view sql,
                              std::span<const Param> params) override {
    return toRows(conn_->run(ctx, sql, params, false));
  }

 private:
  lease conn_;
};

bool isURL(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

velmo::Result<int> parseMaxConns(std::string_view v) {
  int n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 1 || n > 10000) {
    return Status::Message("invalid pool_max_conns: \"" + std::string(v) + "\"");
  }
  return n;
}

}  // namespace

namespace detail {

int DefaultMaxConns() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(2 * cores + 4);
}

velmo::Result<PoolSettings> ParsePoolSettings(std::string_view conn_string) {
  PoolSettings out;
  out.max_conns = DefaultMaxConns();
  std::string rest;
  if (isURL(conn_string)) {
    const size_t q = conn_string.find('?');
    if (q == std::string_view::npos) {
      rest.assign(conn_string);
    } else {
      rest.assign(conn_string.substr(0, q));
      std::string query;
      std::string_view params = conn_string.substr(q + 1);
      while (!params.empty()) {
        const size_t amp = params.find('&');
        std::string_view item = params.substr(0, amp);
        params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
        if (item.starts_with("pool_max_conns=")) {
          VELMO_ASSIGN_OR_RETURN(out.max_conns, parseMaxConns(item.substr(15)));
          continue;
        }
        if (item.empty()) continue;
        if (!query.empty()) query += '&';
        query.append(item);
      }
      if (!query.empty()) rest += "?" + query;
    }
  } else {
    // key = value pairs; values may be single-quoted with backslash escapes.
    std::string_view s = conn_string;
    size_t i = 0;
    auto skipSpace = [&] {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    };
    while (true) {
      skipSpace();
      if (i >= s.size()) break;
      const size_t start = i;
      while (i < s.size() && s[i] != '=' && s[i] != ' ' && s[i] != '\t') ++i;
      std::string_view key = s.substr(start, i - start);
      skipSpace();
      if (i >= s.size() || s[i] != '=') {
        return Status::Message("invalid connection string: missing \"=\" after \"" +
                               std::string(key) + "\"");
      }
      ++i;
      skipSpace();
      std::string value;
      if (i < s.size() && s[i] == '\'') {
        ++i;
        while (i < s.size() && s[i] != '\'') {
          if (s[i] == '\\' && i + 1 < s.size()) ++i;
          value += s[i++];
        }
        if (i >= s.size()) return Status::Message("invalid connection string: unterminated quote");
        ++i;
      } else {
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') value += s[i++];
      }
      const std::string_view item = s.substr(start, i - start);
      if (key == "pool_max_conns") {
        VELMO_ASSIGN_OR_RETURN(out.max_conns, parseMaxConns(value));
        continue;
      }
      if (!rest.empty()) rest += ' ';
      rest.append(item);
    }
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(rest.c_str(), &err);
  if (opts == nullptr) {
    std::string msg = trimmed(err ? err : "invalid connection string");
    PQfreemem(err);
    return Status::Message(std::move(msg));
  }
  PQconninfoFree(opts);
  out.conninfo = std::move(rest);
  return out;
}

velmo::Result<std::unique_ptr<Session>> AcquireSession(const Context& ctx, Connection& pool) {
  auto* pc = dynamic_cast<postgresConnection*>(&pool);
  if (pc == nullptr) return Status::Message("not a connection pool made by NewPostgresPool");
  auto state = pc->state();
  VELMO_ASSIGN_OR_RETURN(auto conn, state->acquire(ctx));
  return std::unique_ptr<Session>(std::make_unique<pgSession>(state, std::move(conn)));
}

}  // namespace detail

std::string RedactedConnString(std::string_view conn_string) {
  auto settings = detail::ParsePoolSettings(conn_string);
  if (!settings.ok()) return {};
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(settings->conninfo.c_str(), &err);
  PQfreemem(err);
  if (opts == nullptr) return {};
  std::string out;
  const auto add = [&out](std::string_view key, std::string_view value) {
    if (!out.empty()) out += ' ';
    out.append(key).append("=");
    const bool quote = value.empty() || value.find_first_of(" \t\n\\'") != std::string_view::npos;
    if (quote) out += '\'';
    for (char c : value) {
      if (quote && (c == '\'' || c == '\\')) out += '\\';
      out += c;
    }
    if (quote) out += '\'';
  };
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr || std::string_view(o->keyword) == "password") continue;
    add(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

velmo::Result<std::unique_ptr<Connection>> NewPostgresPool(std::string_view conn_string) {
  VELMO_ASSIGN_OR_RETURN(auto settings, detail::ParsePoolSettings(conn_string));
  int timeout = kDefaultConnectTimeoutSeconds;
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(settings.conninfo.c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
      if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
        int t = 0;
        std::string_view v(o->val);
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), t);
        if (ec == std::errc() && t > 0) timeout = std::max(t, 2);
      }
    }
    PQconninfoFree(opts);
  }
  PQfreemem(err);
  auto state =
      std::make_shared<poolState>(std::move(settings.conninfo), settings.max_conns, timeout);
  return std::unique_ptr<Connection>(std::make_unique<postgresConnection>(std::move(state)));
}

}  // namespace velmo::db
