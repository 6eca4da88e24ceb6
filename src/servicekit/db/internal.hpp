// Pieces of the PostgreSQL implementation shared by the pool, the migration runner and their
// tests. Not for stores: they use connection.hpp only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "servicekit/db/connection.hpp"

namespace velmo::db::detail {

// The connection string with the pool's own settings taken out.
struct PoolSettings {
  std::string conninfo;  // what the client library sees
  int max_conns = 0;
};

// The default pool size for this machine: 2 × cores + 4.
int DefaultMaxConns();

// Splits `pool_max_conns` off a URL ("postgres://...?pool_max_conns=8") or a key=value string
// ("host=x pool_max_conns=8") and checks the rest with the client library.
velmo::Result<PoolSettings> ParsePoolSettings(std::string_view conn_string);

// The text forms PostgreSQL reads and writes; exposed for unit tests.
std::string FormatTimestamp(TimePoint t);
std::optional<TimePoint> ParseTimestamp(std::string_view text);
std::string FormatTextArray(const std::vector<std::string>& items);
std::optional<std::vector<std::string>> ParseTextArray(std::string_view text);
std::optional<std::string> ParseByteaHex(std::string_view text);

// One pooled connection held exclusively by the migration runner. Statements run on it in the
// simple protocol, so a migration file may hold many statements.
class Session : public Connection {
 public:
  // Runs `sql` (any number of statements, no parameters). Returns the last command tag.
  virtual velmo::Result<db::Result> ExecScript(const Context& ctx, std::string_view sql) = 0;
};

// Takes one connection from a pool made by NewPostgresPool (waiting as Begin would). The
// connection goes back to the pool when the Session is destroyed; Close does the same.
velmo::Result<std::unique_ptr<Session>> AcquireSession(const Context& ctx, Connection& pool);

}  // namespace velmo::db::detail
