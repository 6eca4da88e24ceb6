#!/usr/bin/env bash
# What the lockout kept in PostgreSQL adds to a login, as a share of the login's bcrypt hash,
# measured in one run (bench/lockout_bench.cpp). Target: under 5 %.
#
#   bench/lockout.sh [SECONDS]      (default 30)
#
# Builds the release preset's lockout_bench first (or uses the binary named by
# VELMO_LOCKOUT_BENCH). Set VELMO_BENCH_DATABASE_URL to use an existing database (the migrations
# are applied to it) instead of a throwaway cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

bin=${VELMO_LOCKOUT_BENCH:-}
if [ -z "$bin" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target lockout_bench >/dev/null
  bin=./build/release/bench/lockout_bench
fi

. bench/lib/postgres.sh
trap bench_database_stop EXIT
bench_database

"$bin" "$url" "$seconds"
