#!/usr/bin/env bash
# GET /api/v1/health on velmo-server against the same 20-byte answer from nginx, measured with
# wrk in one run on this machine. Prints both rates, the ratio ours ÷ nginx (target ≥ 0.9) and
# the server's resident memory idle and under load (target: idle under 50 MiB).
#
#   bench/http_health.sh            # build release, then measure
#   BUILD_DIR=build/x DURATION=10s CONNECTIONS=64 THREADS=2 bench/http_health.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done

if [ "$BUILD_DIR" = build/release ]; then
  cmake --preset release >/dev/null
else
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" --target velmo-server >/dev/null
server_bin="$PWD/$BUILD_DIR/src/app/velmo-server"

# The server needs its database; use the configured one, else the local cluster that scripts/run
# uses.
if [ -z "${DATABASE_URL:-}" ] && [ -n "${VELMO_TEST_DATABASE_URL:-}" ]; then
  DATABASE_URL=$VELMO_TEST_DATABASE_URL
fi
if [ -z "${DATABASE_URL:-}" ]; then
  . scripts/lib/postgres.sh
  pg_port=${VELMO_PG_PORT:-55433}
  pg_cluster_start .pgdata "$pg_port" >/dev/null
  pg_create_database "$pg_port" velmo >/dev/null
  DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/velmo"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours_port=$(free_port)
nginx_port=$(free_port)

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill -INT "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our server, run from the project root so that db/migrations resolve.
cat >"$work/bench.env" <<EOF
SERVICE_LISTEN_ADDRESS=127.0.0.1
SERVICE_PORT=$ours_port
DATABASE_URL=$DATABASE_URL
EOF
"$server_bin" "$work/bench.env" 2>"$work/server.log" &
server_pid=$!

# nginx with two workers answering the same body.
. bench/lib/nginx.sh
nginx_reference "$work/nginx" "$nginx_port" "    location = /api/v1/health {
      default_type \"text/plain; charset=utf-8\";
      return 200 '{\"status\":\"healthy\"}';
    }"

wait_http "http://127.0.0.1:$ours_port/api/v1/health" || { cat "$work/server.log" >&2; exit 1; }
wait_http "http://127.0.0.1:$nginx_port/api/v1/health" || exit 1

body_ours=$(curl -fsS "http://127.0.0.1:$ours_port/api/v1/health")
body_nginx=$(curl -fsS "http://127.0.0.1:$nginx_port/api/v1/health")
[ "$body_ours" = "$body_nginx" ] || { echo "bodies differ: $body_ours vs $body_nginx" >&2; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss_kib "$server_pid")

rate() {  # port → requests/s
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$1/api/v1/health" |
    awk '/^Requests\/sec:/ {print $2}'
}

# A short warm-up for both, then the measured runs.
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$ours_port/api/v1/health" >/dev/null
wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$nginx_port/api/v1/health" >/dev/null

# Sample the server's memory half-way through its run.
half=$(( ${DURATION%s} / 2 ))
( sleep "$half"; rss_kib "$server_pid" >"$work/load_rss" ) &
sampler=$!
ours=$(rate "$ours_port")
wait "$sampler"
load_rss=$(cat "$work/load_rss")
theirs=$(rate "$nginx_port")

awk -v ours="$ours" -v theirs="$theirs" -v idle="$idle_rss" -v load="$load_rss" \
  -v c="$CONNECTIONS" -v t="$THREADS" -v d="$DURATION" 'BEGIN {
  printf "wrk -t%s -c%s -d%s GET /api/v1/health\n", t, c, d
  printf "velmo-server  %10.0f requests/s\n", ours
  printf "nginx         %10.0f requests/s\n", theirs
  printf "ratio         %10.3f (target >= 0.9)\n", ours / theirs
  printf "velmo-server RSS idle %.1f MiB (target < 50), under load %.1f MiB\n", idle / 1024, load / 1024
}'
