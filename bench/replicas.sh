#!/usr/bin/env bash
# Sign-ins and refresh rotations per second with one, two and three servers on one database
# behind nginx (deploy/nginx.conf, round robin), next to the single process measured without a
# proxy in the same run. Prints each rate and its ratio to the single process.
#
# On one machine the replicas share its cores with each other, nginx, wrk and PostgreSQL, so
# more replicas cannot add throughput here: the ratios show what the balancer and the shared
# state cost, not how the service scales across machines.
#
# Environment: VELMO_SERVER / VELMO_ADMIN (release binaries; default build/release/...),
# DURATION (seconds per measurement, default 10), POOL (refresh tokens per measurement, default
# 40000), WRK_THREADS / WRK_CONNECTIONS (default 2 / 16), BASE_PORT (default 18100).
set -euo pipefail
cd "$(dirname "$0")/.."

SERVER=${VELMO_SERVER:-build/release/src/app/velmo-server}
ADMIN=${VELMO_ADMIN:-build/release/src/admin/velmo-admin}
DURATION=${DURATION:-10}
POOL=${POOL:-40000}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-16}
BASE_PORT=${BASE_PORT:-18100}
API_KEY="vlm_sk_benchbenchbenchbenchbenchbenchbenchbench123"
PASSWORD="bench password 1"

for tool in wrk nginx psql curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
for bin in "$SERVER" "$ADMIN"; do
  [ -x "$bin" ] || { echo "no binary at $bin (build the release preset)" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
pids=()
nginx_pid=""
own_pg="$work/pg"
stop_servers() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  nginx_pid=""
}
cleanup() {
  stop_servers
  pg_cluster_stop "$own_pg" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

. scripts/lib/postgres.sh
pg_port=$(pg_free_port)
pg_cluster_start "$own_pg" "$pg_port"
ADMIN_URL="postgres://postgres@127.0.0.1:$pg_port/postgres"
DB_URL="postgres://postgres@127.0.0.1:$pg_port/velmo_bench_replicas"
psql -q -v ON_ERROR_STOP=1 "$ADMIN_URL" -c "CREATE DATABASE velmo_bench_replicas"

# The shared settings; each server gets its port from the environment. Every request comes from
# one address, so neither the lockout nor the per-address rate limit may stand in the way.
cat >"$work/bench.env" <<ENV
DATABASE_URL=$DB_URL
SERVICE_LISTEN_ADDRESS=127.0.0.1
TOKEN_ISSUER=bench
FAILED_LOGINS_LIMIT=1000000
RATE_LIMIT_PER_IP=1000000
TRUSTED_PROXY_HOPS=1
ENV

start_servers() {  # count
  local i port
  for i in $(seq 1 "$1"); do
    port=$((BASE_PORT + i))
    SERVICE_PORT=$port "$SERVER" "$work/bench.env" 2>>"$work/server$i.log" &
    pids+=($!)
  done
  for i in $(seq 1 "$1"); do
    port=$((BASE_PORT + i))
    for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/api/v1/health" >/dev/null && break; sleep 0.1; done
    curl -fs "http://127.0.0.1:$port/api/v1/health" >/dev/null || { cat "$work/server$i.log" >&2; exit 1; }
  done
}

start_nginx() {  # count: deploy/nginx.conf on BASE_PORT with that many upstreams
  local i servers=""
  mkdir -p "$work/nginx"
  for i in $(seq 1 "$1"); do
    servers+="    server 127.0.0.1:$((BASE_PORT + i)) max_fails=3 fail_timeout=10s;\n"
  done
  awk -v servers="$servers" -v port="$BASE_PORT" '
    /^    server 127\.0\.0\.1:808[12]/ { if (!done) { printf "%s", servers; done = 1 } next }
    /^    listen 8080;/ { print "    listen 127.0.0.1:" port ";"; next }
    { print }' deploy/nginx.conf | sed 's/^worker_processes auto;/worker_processes 1;\ndaemon off;/' \
    >"$work/nginx/nginx.conf"
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>>"$work/nginx.log" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$BASE_PORT/api/v1/health" >/dev/null && break; sleep 0.1; done
}

# The schema (the first server applies the migrations), a console account to sign in with, an
# app with its key and the refresh-token pool (token n is "bench" and n in 38 digits).
start_servers 1
realm=$(DATABASE_URL=$DB_URL "$ADMIN" create-console-realm 2>/dev/null)
VELMO_ADMIN_PASSWORD=$PASSWORD DATABASE_URL=$DB_URL "$ADMIN" create-console-account \
  --email bench@example.com --realm "$realm" >/dev/null 2>&1
tokens=$((POOL * 8 + 2000))
psql -q -v ON_ERROR_STOP=1 "$DB_URL" <<SQL
INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris, created_at)
  SELECT '00000000-0000-4000-8000-000000000003', '$realm', id, 'bench', '{}', now()
  FROM identity WHERE email = 'bench@example.com';
INSERT INTO api_key (app_id, hash, label)
  VALUES ('00000000-0000-4000-8000-000000000003',
          encode(sha256(convert_to('$API_KEY', 'UTF8')), 'hex'), 'Admin');
INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash, user_agent, ip,
                            expires_at, family_expires_at)
  SELECT gen_random_uuid(), (SELECT id FROM identity WHERE email = 'bench@example.com'),
         '00000000-0000-4000-8000-000000000003',
         translate(rtrim(encode(sha256(convert_to('bench' || lpad(n::text, 38, '0'), 'UTF8')),
                                'base64'), '='), '+/', '-_'),
         'bench', '127.0.0.1', now() + interval '7 days', now() + interval '30 days'
  FROM generate_series(1, $tokens) AS n;
VACUUM ANALYZE;
SQL
stop_servers

cat >"$work/login.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"realm_id":"$realm","email":"bench@example.com","password":"$PASSWORD"}'
errors = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function response(status) if status ~= 200 then errors = errors + 1 end end
function done(summary)
  local errs = 0
  for _, t in ipairs(threads) do errs = errs + t:get("errors") end
  io.write(string.format("RATE %d %d %.3f\n", summary.requests, errs, summary.duration / 1e6))
end
LUA

next_token=1
rate() {  # kind url: "<ok requests per second> <non-200 answers>"
  local out
  if [ "$1" = login ]; then
    out=$(wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"$DURATION"s -s "$work/login.lua" "$2")
    read -r _ requests errors seconds < <(grep '^RATE' <<<"$out")
  else
    out=$(wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"$DURATION"s -s bench/refresh_rotation.lua \
      "$2" -- "$next_token" "$API_KEY" "$WRK_THREADS")
    next_token=$((next_token + POOL * 2))
    read -r _ requests errors seconds < <(grep '^ROTATIONS' <<<"$out")
  fi
  awk -v r="$requests" -v e="$errors" -v s="$seconds" 'BEGIN { printf "%.1f %d\n", (r - e) / s, e }'
}

declare -A logins refreshes
measure() {  # label url
  read -r logins[$1] login_errors < <(rate login "$2")
  read -r refreshes[$1] refresh_errors < <(rate refresh "$2")
  [ "$login_errors" = 0 ] && [ "$refresh_errors" = 0 ] ||
    echo "warning: $1: $login_errors failed sign-ins, $refresh_errors failed refreshes" >&2
}

start_servers 1
measure single "http://127.0.0.1:$((BASE_PORT + 1))"
stop_servers
for n in 1 2 3; do
  start_servers "$n"
  start_nginx "$n"
  measure "$n" "http://127.0.0.1:$BASE_PORT"
  stop_servers
done

printf '%-34s %12s %8s %14s %8s\n' "" "sign-ins/s" "ratio" "refreshes/s" "ratio"
row() {  # label key
  awk -v l="$1" -v a="${logins[$2]}" -v b="${refreshes[$2]}" -v a0="${logins[single]}" \
      -v b0="${refreshes[single]}" 'BEGIN { printf "%-34s %12.1f %8.2f %14.1f %8.2f\n", l, a, a / a0, b, b / b0 }'
}
row "single process, no proxy" single
row "1 replica behind nginx" 1
row "2 replicas behind nginx" 2
row "3 replicas behind nginx" 3
echo "(ratios: to the single process; $(nproc) cores shared by servers, nginx, wrk and PostgreSQL)"
