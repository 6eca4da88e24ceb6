// The migration runner: numbered SQL files applied in order, one transaction per file, the
// number of the last applied file kept in the one-row table "schema_version".
//
// File names: "<number>_<description>.sql" (for example "001_initial.sql"). Numbers start at 1
// and leave no gaps; other files in the folder are ignored. A session-level advisory lock keeps
// two processes starting at once from applying the same file twice.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "servicekit/db/connection.hpp"
#include "servicekit/db/internal.hpp"
#include "servicekit/logs/logger.hpp"

namespace velmo::db {

namespace {

// Runs as one simple-protocol script under the advisory lock: the table is created when absent and
// seeded with 0 only while it has no row, so it keeps one row and a fresh database starts at
// version 0.
constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL); "
    "INSERT INTO schema_version (version) "
    "SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM schema_version)";
constexpr std::string_view kSelectVersion = "SELECT version FROM schema_version";
// $1 is the file number, sent inside the same transaction as that file's script, so the stored
// version only moves when the file commits.
constexpr std::string_view kUpdateVersion = "UPDATE schema_version SET version = $1";
// An arbitrary, fixed key for pg_advisory_lock.
constexpr std::string_view kLock = "SELECT pg_advisory_lock(7301950061)";
constexpr std::string_view kUnlock = "SELECT pg_advisory_unlock(7301950061)";

struct migration {
  int32_t number;
  std::string name;
  std::string sql;
};

// Files are keyed by number in a std::map, so they come out in number order whatever the folder
// order; the second pass then demands 1, 2, 3… with no gap, e.g. files 1 and 3 fail with
// "migration 2 is missing".
velmo::Result<std::vector<migration>> loadMigrations(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Status::Message("migration folder \"" + dir + "\" does not exist or is not a folder");
  }
  std::map<int32_t, fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".sql" || !it->is_regular_file(ec)) continue;
    const std::string name = p.filename().string();
    int32_t n = 0;
    // from_chars reads the leading digits: "001_first.sql" gives 1 and stops at '_', "initial.sql"
    // reads nothing and fails, and "000_x.sql" fails on n < 1; "1_b.sql" next to "001_a.sql" also
    // gives 1 and collides below.
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), n);
    if (err != std::errc() || ptr == name.data() || *ptr != '_' || n < 1) {
      return Status::Message("migration file \"" + name + "\" does not start with a number and _");
    }
    if (!files.emplace(n, p).second) {
      return Status::Message("two migration files have the number " + std::to_string(n));
    }
  }
  if (ec) return Status::Message("reading migration folder \"" + dir + "\": " + ec.message());
  std::vector<migration> out;
  int32_t expect = 1;
  for (const auto& [n, path] : files) {
    if (n != expect) {
      return Status::Message("migration " + std::to_string(expect) + " is missing");
    }
    ++expect;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return Status::Message("reading \"" + path.string() + "\" failed");
    out.push_back({n, path.filename().string(), text.str()});
  }
  return out;
}

velmo::Result<int32_t> currentVersion(const Context& ctx, Connection& conn) {
  int32_t v = 0;
  VELMO_RETURN_IF_ERROR(conn.QueryRow(ctx, kSelectVersion).Scan(v));
  return v;
}

// from is the version stored before this run and files numbered up to it are skipped; a database
// at a higher version than the number of files is refused.
Status migrate(const Context& ctx, detail::Session& conn, const std::vector<migration>& all,
               int32_t from) {
  const auto newest = static_cast<int32_t>(all.size());
  if (from > newest) {
    return Status::Message("database is at version " + std::to_string(from) +
                           ", newer than the newest migration " + std::to_string(newest));
  }
  for (const migration& m : all) {
    if (m.number <= from) continue;
    // Each file gets its own BEGIN…COMMIT on the held session, so a failing statement undoes the
    // whole file and the version stays at the previous file.
    VELMO_RETURN_IF_ERROR(conn.ExecScript(ctx, "BEGIN"));
    Status s = OkStatus();
    if (auto r = conn.ExecScript(ctx, m.sql); !r.ok()) {
      s = r.status().Wrap(m.name);
    } else if (auto u = conn.Exec(ctx, kUpdateVersion, {m.number}); !u.ok()) {
      s = u.status().Wrap(m.name);
    } else if (auto c = conn.ExecScript(ctx, "COMMIT"); !c.ok()) {
      s = c.status().Wrap(m.name);
    } else if (c->CommandTag() != "COMMIT") {
      s = Status::Message(m.name + ": commit resulted in " + c->CommandTag());
    } else {
      continue;
    }
    (void)conn.ExecScript(Context(), "ROLLBACK");
    return s;
  }
  return OkStatus();
}

}  // namespace

Status RunPostgresMigrations(const Context& ctx, Connection& pool, std::string_view dir) {
  const logs::Logger log = logs::FromContext(ctx);
  auto fail = [&](std::string_view message, const Status& err) {
    log.Error(message, {logs::Err(err)});
    return err;
  };

  auto session = detail::AcquireSession(ctx, pool);
  if (!session.ok()) return fail("Failed to acquire database connection", session.status());
  detail::Session& conn = **session;  // released when `session` goes out of scope

  // The lock is taken before the version table is touched, so two processes starting at once
  // cannot both create or seed it.
  if (auto r = conn.ExecScript(ctx, kLock); !r.ok()) {
    return fail("Failed to allocate migrator", r.status());
  }
  // Declared only once the lock is held and after session, so it is destroyed first: the
  // session-level lock is released on the same connection before it returns to the pool, with a
  // fresh Context so cancellation cannot skip it.
  struct unlocker {
    detail::Session& conn;
    ~unlocker() { (void)conn.ExecScript(Context(), kUnlock); }
  } unlock{conn};
  if (auto r = conn.ExecScript(ctx, kCreateVersionTable); !r.ok()) {
    return fail("Failed to allocate migrator", r.status());
  }

  // Files are read after the table exists, so a bad folder still leaves a version row of 0.
  auto files = loadMigrations(std::string(dir));
  if (!files.ok()) return fail("Failed to load migrations", files.status());

  auto from = currentVersion(ctx, conn);
  if (!from.ok()) return fail("Failed to get current migration version", from.status());

  log.Info("Migrating", {{"to", *from}});

  if (Status s = migrate(ctx, conn, *files, *from); !s.ok()) return fail("Failed to migrate", s);

  auto to = currentVersion(ctx, conn);
  if (!to.ok()) return fail("Failed to get new migration version", to.status());

  log.Info("Migration success", {{"from", *from}, {"to", *to}});
  return OkStatus();
}

}  // namespace velmo::db
