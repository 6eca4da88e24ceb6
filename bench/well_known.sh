#!/usr/bin/env bash
# GET /.well-known/jwks.json and /.well-known/openid-configuration on velmo-server against nginx
# serving the very same bytes (fetched from our server) as static files, measured with wrk in one
# run, in ROUNDS alternating rounds. Prints both rates and the ratio ours ÷ nginx of each round,
# and the median round's ratio for each document (goal: at least 1.0).
#
#   bench/well_known.sh
#   BUILD_DIR=build/x DURATION=10s CONNECTIONS=64 THREADS=2 ROUNDS=3 bench/well_known.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build/release}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-3}

for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 1; }
done
if [ "$BUILD_DIR" = build/release ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD_DIR" -j2 --target velmo-server >/dev/null
fi
server_bin="$PWD/$BUILD_DIR/src/app/velmo-server"

work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
nginx_pid=""
own_pg=""
cleanup() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  if [ -n "$own_pg" ]; then pg_cluster_stop "$own_pg"; fi
  rm -rf "$work"
}
trap cleanup EXIT

. scripts/lib/postgres.sh
if [ -z "${DATABASE_URL:-}" ]; then
  own_pg="$work/pg"
  pg_port=$(pg_free_port)
  pg_cluster_start "$own_pg" "$pg_port" >/dev/null
  pg_create_database "$pg_port" velmo_wk >/dev/null
  DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/velmo_wk"
fi
ours_port=$(pg_free_port)
nginx_port=$(pg_free_port)

cat >"$work/bench.env" <<ENV
SERVICE_LISTEN_ADDRESS=127.0.0.1
SERVICE_PORT=$ours_port
DATABASE_URL=$DATABASE_URL
ENV
# The request log goes where a service's log goes: to a file.
"$server_bin" "$work/bench.env" 2>"$work/server.log" &
server_pid=$!
. bench/lib/nginx.sh
wait_http "http://127.0.0.1:$ours_port/api/v1/health" || { cat "$work/server.log" >&2; exit 1; }

mkdir -p "$work/nginx/root/.well-known"
for doc in jwks.json openid-configuration; do
  curl -fsS "http://127.0.0.1:$ours_port/.well-known/$doc" >"$work/nginx/root/.well-known/$doc"
done
nginx_reference "$work/nginx" "$nginx_port" "    root $work/nginx/root;
    location /.well-known/ { default_type application/json; }"
wait_http "http://127.0.0.1:$nginx_port/.well-known/jwks.json"

rate() {  # port path → requests/s
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$1$2" |
    awk '/^Requests\/sec:/ {print $2}'
}
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
for doc in jwks.json openid-configuration; do
  path=/.well-known/$doc
  cmp -s <(curl -fsS "http://127.0.0.1:$ours_port$path") <(curl -fsS "http://127.0.0.1:$nginx_port$path") ||
    { echo "bodies differ for $path" >&2; exit 1; }
  wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$ours_port$path" >/dev/null
  wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "http://127.0.0.1:$nginx_port$path" >/dev/null
  # Rounds alternate the two servers so that a change in the machine's load falls on both; the
  # median round's ratio is the result.
  ratios=()
  for round in $(seq "$ROUNDS"); do
    ours=$(rate "$ours_port" "$path")
    theirs=$(rate "$nginx_port" "$path")
    ratio=$(awk -v o="$ours" -v t="$theirs" 'BEGIN { printf "%.2f", o / t }')
    ratios+=("$ratio")
    awk -v p="$path" -v r="$round" -v o="$ours" -v t="$theirs" -v q="$ratio" \
      -v b="$(wc -c <"$work/nginx/root$path")" 'BEGIN {
      printf "%-36s %6d bytes  round %d  velmo %9.0f/s  nginx %9.0f/s  ratio %s\n", p, b, r, o, t, q
    }'
  done
  median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  echo "$path  median ratio $median over $ROUNDS rounds (goal >= 1.0)"
done
