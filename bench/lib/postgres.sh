# The database of a benchmark. Source it (from the repository root), then:
#   bench_database       set url to VELMO_BENCH_DATABASE_URL or, when that is empty, start a
#                        throwaway PostgreSQL cluster (its folder in pg_tmp) and set url to it
#   bench_database_stop  stop and remove the cluster bench_database started, if any
. scripts/lib/postgres.sh

bench_database() {
  if [ -n "${VELMO_BENCH_DATABASE_URL:-}" ]; then
    url=$VELMO_BENCH_DATABASE_URL
    return
  fi
  pg_tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmo-bench-pg.XXXXXX")
  local port
  port=$(pg_free_port)
  pg_cluster_start "$pg_tmp" "$port" throwaway
  url="postgres://postgres@127.0.0.1:$port/postgres"
}

bench_database_stop() {
  if [ -n "${pg_tmp:-}" ]; then
    pg_cluster_stop "$pg_tmp"
    rm -rf "$pg_tmp"
  fi
}
