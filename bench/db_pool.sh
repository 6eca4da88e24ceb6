#!/usr/bin/env bash
# Pool throughput against pgbench, in one run on one throwaway PostgreSQL cluster.
#
# The same single-row indexed SELECT ("SELECT v FROM bench_pool WHERE id = $1", random id) runs
# through our db::Connection from 8 and 32 threads (bench/db_pool.cpp) and through
# `pgbench -M prepared` with 8 and 32 clients; prints both rates and ours / pgbench.
# Target: ratio >= 0.8.
#
#   bench/db_pool.sh [SECONDS]      (default 10 per measurement)
#
# Builds the release preset's db_pool_bench first (or uses the binary named by
# VELMO_DB_POOL_BENCH). Set VELMO_BENCH_DATABASE_URL to use an existing database instead of a
# throwaway cluster (a table bench_pool is created there).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rows=100000

bin=${VELMO_DB_POOL_BENCH:-}
if [ -z "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target db_pool_bench >/dev/null
  bin=./build/release/bench/db_pool_bench
fi

. bench/lib/postgres.sh
trap bench_database_stop EXIT
bench_database

psql -q "$url" <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_pool;
CREATE TABLE bench_pool (id integer PRIMARY KEY, v text NOT NULL);
INSERT INTO bench_pool SELECT i, md5(i::text) FROM generate_series(1, $rows) i;
ANALYZE bench_pool;
SQL

script=$(mktemp)
trap 'rm -f "$script"; bench_database_stop' EXIT
printf '\\set id random(1, %d)\nSELECT v FROM bench_pool WHERE id = :id;\n' "$rows" >"$script"

printf '%-8s %12s %12s %8s\n' threads ours pgbench ratio
for n in 8 32; do
  ours=$("$bin" "$url" "$n" "$seconds" "$rows" | sed -n 's/.*qps=\([0-9.]*\).*/\1/p')
  theirs=$(pgbench -n -M prepared -c "$n" -j 2 -T "$seconds" -f "$script" "$url" 2>/dev/null |
    sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p')
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')
  printf '%-8s %12.0f %12.0f %8s\n' "$n" "$ours" "$theirs" "$ratio"
done
