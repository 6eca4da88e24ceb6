#!/usr/bin/env bash
# A login flood against the release server, measured in one run:
#   1. 300 keep-alive connections post logins with random emails from one address (the rate limit
#      answers them), then from a different forwarded address each time (the hashing queue
#      answers them), while one connection fetches /.well-known/jwks.json and another renews a
#      console session at /api/v1/refresh in a loop. Prints the p99 latency of the key set, of the
#      refresh and of the flood's 429/503 answers (goals: under 50, 50 and 10 ms), each with its
#      p99 on the idle server as the reference, and the same flood against nginx answering every
#      login with the same 503 as the physical reference of the flood's answers: once alone, and
#      once beside the server's own password hashing kept busy (bench/hashing_load.cpp: the same
#      cost, pool width and thread priority), which the server keeps doing during its flood. It
#      prints how many password checks a second each got done beside its flood.
#   2. 100,000 cheap failed logins (most answered without a password check) with distinct emails,
#      each from another forwarded address, then the server's resident memory (goal: under
#      100 MiB) next to its memory at start.
#
# Environment: VELMO_BUILD (default build/release), DURATION (seconds per flood, default 10),
# CONNECTIONS (default 300), LOGINS (default 100000), PORT (default 18090).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${VELMO_BUILD:-build/release}
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-300}
LOGINS=${LOGINS:-100000}
PORT=${PORT:-18090}
REALM_EMAIL=bench@example.com
REALM_PASSWORD=bench-password-1

if [ "$BUILD" = build/release ]; then
  cmake --preset release >/dev/null
  cmake --build "$BUILD" -j2 --target velmo-server velmo-admin login_flood hashing_load >/dev/null
fi
for bin in src/app/velmo-server src/admin/velmo-admin bench/login_flood bench/hashing_load; do
  [ -x "$BUILD/$bin" ] || { echo "missing $BUILD/$bin" >&2; exit 1; }
done

. bench/lib/workdir.sh

. scripts/lib/postgres.sh
own_pg="$work/pg"
pg_port=$(pg_free_port)
pg_cluster_start "$own_pg" "$pg_port" >/dev/null
pg_create_database "$pg_port" velmo_flood >/dev/null
export DATABASE_URL="postgres://postgres@127.0.0.1:$pg_port/velmo_flood"

start_server() {  # extra env lines
  cat >"$work/bench.env" <<ENV
DATABASE_URL=$DATABASE_URL
SERVICE_LISTEN_ADDRESS=127.0.0.1
SERVICE_PORT=$PORT
$1
ENV
  "$BUILD/src/app/velmo-server" "$work/bench.env" 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 200); do
    curl -fs "http://127.0.0.1:$PORT/api/v1/health" >/dev/null && return 0
    sleep 0.05
  done
  cat "$work/server.log" >&2
  exit 1
}
stop_server() {
  kill -TERM "$server_pid"; wait "$server_pid" || true; server_pid=""
}
rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$server_pid/status"; }

start_server ""
realm=$("$BUILD/src/admin/velmo-admin" create-console-realm | tail -1)
VELMO_ADMIN_PASSWORD=$REALM_PASSWORD "$BUILD/src/admin/velmo-admin" create-console-account \
  --email "$REALM_EMAIL" --realm "$realm" >/dev/null

flood() {  # connections (0: none) → RESULT line
  "$BUILD/bench/login_flood" "$PORT" "$realm" "$DURATION" "$1" "$REALM_EMAIL" "$REALM_PASSWORD" |
    tee -a "$work/flood.out" | grep '^RESULT'
}
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

echo "== idle (reference): the probes alone"
idle=$(flood 0)
echo "== flood from one address"
one=$(flood "$CONNECTIONS")
echo "== flood from a new forwarded address each time"
many=$(VELMO_FLOOD_SPREAD=1 flood "$CONNECTIONS")

# The physical reference, in the same run: nginx answering every login with the same 503 and
# serving the same key set, under the same flood from the same client. No server answers a
# closed loop of this many connections faster on these cores than one that does nothing else.
echo "== reference: nginx answering each login 503 with the same body"
. bench/lib/nginx.sh
nginx_port=$(pg_free_port)
mkdir -p "$work/nginx/root/.well-known"
curl -fsS "http://127.0.0.1:$PORT/.well-known/jwks.json" >"$work/nginx/root/.well-known/jwks.json"
nginx_reference "$work/nginx" "$nginx_port" "    root $work/nginx/root;
    location /.well-known/ { default_type application/json; }
    location = /api/v1/login {
      default_type application/json;
      add_header Retry-After 1 always;
      return 503 '{\"error\":\"service overloaded\"}\n';
    }"
trap '[ -n "${nginx_pid:-}" ] && kill -QUIT "$nginx_pid" 2>/dev/null; cleanup' EXIT
wait_http "http://127.0.0.1:$nginx_port/.well-known/jwks.json"
ref=$("$BUILD/bench/login_flood" "$nginx_port" "$realm" "$DURATION" "$CONNECTIONS" |
  tee -a "$work/flood.out" | grep '^RESULT')
# The server hashes the passwords its queue admits all through its flood; nginx hashes nothing.
# The same hashing beside nginx (for the flood's warm-up and measured seconds) shows what the
# machine has left for answering the flood while it goes on.
echo "== reference: the same nginx beside the server's password hashing kept busy"
"$BUILD/bench/hashing_load" "$((DURATION + 3))" >"$work/hashing.out" &
hashing_pid=$!
ref_hashing=$("$BUILD/bench/login_flood" "$nginx_port" "$realm" "$DURATION" "$CONNECTIONS" |
  tee -a "$work/flood.out" | grep '^RESULT')
wait "$hashing_pid"
ref_checked=$(sed -n 's/^hashed \([0-9.]*\).*/\1/p' "$work/hashing.out")
kill -QUIT "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""
grep -v '^RESULT' "$work/flood.out"

awk -v ij="$(field jwks_p99_ms "$idle")" -v ir="$(field refresh_p99_ms "$idle")" \
  -v oj="$(field jwks_p99_ms "$one")" -v or="$(field refresh_p99_ms "$one")" \
  -v of="$(field refused_p99_ms "$one")" -v oc="$(field checked_per_s "$one")" \
  -v mj="$(field jwks_p99_ms "$many")" -v mr="$(field refresh_p99_ms "$many")" \
  -v mf="$(field refused_p99_ms "$many")" -v mc="$(field checked_per_s "$many")" \
  -v nj="$(field jwks_p99_ms "$ref")" -v nf="$(field refused_p99_ms "$ref")" \
  -v hj="$(field jwks_p99_ms "$ref_hashing")" -v hf="$(field refused_p99_ms "$ref_hashing")" \
  -v hc="$ref_checked" 'BEGIN {
  printf "p99 in ms             idle   flood(1 addr)   flood(many addrs)   nginx   nginx+hashing   goal\n"
  printf "jwks             %9.2f %15.2f %19.2f %7.2f %15.2f   < 50\n", ij, oj, mj, nj, hj
  printf "console refresh  %9.2f %15.2f %19.2f       -               -   < 50\n", ir, or, mr
  printf "flood 429/503            - %15.2f %19.2f %7.2f %15.2f   < 10\n", of, mf, nf, hf
  printf "password checks/s        - %15.1f %19.1f       - %15.1f\n", oc, mc, hc
  printf "flood answer p99 / nginx: %.2f (one address), %.2f (many)\n", of / nf, mf / nf
  printf "flood answer p99 / nginx beside the same hashing: %.2f (one address), %.2f (many)\n", of / hf, mf / hf
  printf "jwks p99 under flood / idle: %.2f (one address), %.2f (many)\n", oj / ij, mj / ij
}'
stop_server

echo "== $LOGINS cheap failed logins with distinct emails"
# No place in the hashing queue: most logins are refused before anything is counted, the rest
# are checked against no account; every new address enters this server's copy of the rate-limit
# buckets, which keeps a bounded number of them.
start_server "RATE_LIMIT_PER_IP=1000000
PASSWORD_QUEUE_LIMIT=0"
before=$(rss_mib)
VELMO_FLOOD_SPREAD=1 "$BUILD/bench/login_flood" "$PORT" "$realm" count "$LOGINS" 64
after=$(rss_mib)
awk -v b="$before" -v a="$after" -v n="$LOGINS" 'BEGIN {
  printf "resident memory: %.1f MiB at start, %.1f MiB after %d failed logins (goal < 100 MiB; %.2f of it)\n", b, a, n, a / 100
  printf "growth: %.0f bytes per failed login\n", (a - b) * 1048576 / n
}'
