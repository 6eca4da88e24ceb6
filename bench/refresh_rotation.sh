#!/usr/bin/env bash
# Refresh rotations per second through POST /api/v1/refresh (app-client path: Basic API key,
# form body), each token of a pre-seeded pool used once, next to the two limits a rotation is
# made of, measured in the same run on the same machine:
#   - RSA-2048 signatures per second (openssl speed -multi 2): every rotation signs one token;
#   - pgbench -M prepared -c 8 -j 2 TPS of the rotation's six statements (BEGIN; the family's
#     advisory lock; SELECT ... FOR UPDATE with the identity and realm; UPDATE; INSERT; COMMIT)
#     on a table of the same shape and size.
# Prints the ratio of rotations/s to the smaller of the two (goal: at least 0.8).
#
# PostgreSQL runs with its default durability (fsync and synchronous commit on), as a service
# would run it: by default the script starts a cluster of its own in a temporary folder (the one
# scripts/run makes is configured the same way) and removes it afterwards.
#
# Environment: VELMO_SERVER (release binary; default build/release/src/app/velmo-server),
# VELMO_BENCH_DATABASE_URL (a superuser URL of an existing server instead of the script's own
# cluster; a database velmo_bench_refresh is made on it), DURATION (seconds per measurement, default 15), POOL (tokens measured, default 120000),
# WRK_THREADS / WRK_CONNECTIONS (default 2 / 16), PORT (default 18089).
set -euo pipefail
cd "$(dirname "$0")/.."

SERVER=${VELMO_SERVER:-build/release/src/app/velmo-server}
ADMIN_URL=${VELMO_BENCH_DATABASE_URL:-}
DURATION=${DURATION:-15}
POOL=${POOL:-120000}
WRK_THREADS=${WRK_THREADS:-2}
WRK_CONNECTIONS=${WRK_CONNECTIONS:-16}
PORT=${PORT:-18089}
DB=velmo_bench_refresh
API_KEY="vlm_sk_benchbenchbenchbenchbenchbenchbenchbench123"

for tool in wrk pgbench psql openssl curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$SERVER" ] || { echo "no server binary at $SERVER (build the release preset)" >&2; exit 1; }

. bench/lib/workdir.sh

if [ -z "$ADMIN_URL" ]; then
  . scripts/lib/postgres.sh
  own_pg="$work/pg"
  pg_port=$(pg_free_port)
  pg_cluster_start "$own_pg" "$pg_port"
  ADMIN_URL="postgres://postgres@127.0.0.1:$pg_port/postgres"
fi

DB_URL="${ADMIN_URL%/*}/$DB"
psql -q -v ON_ERROR_STOP=1 "$ADMIN_URL" -c "DROP DATABASE IF EXISTS $DB" -c "CREATE DATABASE $DB"

cat >"$work/bench.env" <<ENV
DATABASE_URL=$DB_URL
SERVICE_LISTEN_ADDRESS=127.0.0.1
SERVICE_PORT=$PORT
TOKEN_ISSUER=bench
BASE_URL=http://127.0.0.1:$PORT
ENV
"$SERVER" "$work/bench.env" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$PORT/api/v1/health" >/dev/null && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$PORT/api/v1/health" >/dev/null || { cat "$work/server.log" >&2; exit 1; }

# The app, its key and the token pool (the server has applied the migrations). Token n is
# "bench" and n in 38 digits; the stored hash is its SHA-256 as unpadded base64url.
psql -q -v ON_ERROR_STOP=1 "$DB_URL" <<SQL
INSERT INTO realm (id, name) VALUES ('00000000-0000-4000-8000-000000000001', 'bench');
INSERT INTO identity (id, realm_id, email, password_hash, created_at)
  VALUES ('00000000-0000-4000-8000-000000000002', '00000000-0000-4000-8000-000000000001',
          'bench@example.com', 'x', now());
INSERT INTO app (id, realm_id, owner_identity_id, name, redirect_uris, created_at)
  VALUES ('00000000-0000-4000-8000-000000000003', '00000000-0000-4000-8000-000000000001',
          '00000000-0000-4000-8000-000000000002', 'bench', '{}', now());
INSERT INTO api_key (app_id, hash, label)
  VALUES ('00000000-0000-4000-8000-000000000003',
          encode(sha256(convert_to('$API_KEY', 'UTF8')), 'hex'), 'Admin');
INSERT INTO refresh_tokens (family_id, identity_id, app_id, token_hash, user_agent, ip,
                            expires_at, family_expires_at)
  SELECT gen_random_uuid(), '00000000-0000-4000-8000-000000000002',
         '00000000-0000-4000-8000-000000000003',
         translate(rtrim(encode(sha256(convert_to('bench' || lpad(n::text, 38, '0'), 'UTF8')),
                                'base64'), '='), '+/', '-_'),
         'bench', '127.0.0.1', now() + interval '7 days', now() + interval '30 days'
  FROM generate_series(1, $POOL + 20000) AS n;
-- The pgbench table: same columns, defaults, indexes, references and size.
CREATE TABLE bench_refresh (LIKE refresh_tokens INCLUDING ALL);
ALTER TABLE bench_refresh ADD FOREIGN KEY (identity_id) REFERENCES identity (id) ON DELETE CASCADE;
ALTER TABLE bench_refresh ADD FOREIGN KEY (app_id) REFERENCES app (id) ON DELETE CASCADE;
INSERT INTO bench_refresh (family_id, identity_id, app_id, token_hash, user_agent, ip,
                           expires_at, family_expires_at)
  SELECT family_id, identity_id, app_id, 'h' || row_number() OVER (), user_agent, ip,
         expires_at, family_expires_at
  FROM refresh_tokens;
VACUUM ANALYZE;
SQL

# Tokens 1..POOL are measured; the 20000 above them serve the sanity check and the warm-up.
first_token=$(printf 'bench%038d' $((POOL + 20000)))
code=$(curl -s -o "$work/one.json" -w '%{http_code}' -u "bench:$API_KEY" \
  -d "grant_type=refresh_token&refresh_token=$first_token" "http://127.0.0.1:$PORT/api/v1/refresh")
[ "$code" = 200 ] || { echo "sanity rotation answered $code: $(cat "$work/one.json")" >&2; exit 1; }

run_wrk() {  # first-number duration
  wrk -t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"$2"s -s bench/refresh_rotation.lua \
    "http://127.0.0.1:$PORT" -- "$1" "$API_KEY" "$WRK_THREADS"
}
run_wrk $((POOL + 1)) 3 >/dev/null
# CPU time (clock ticks) of the server and of every PostgreSQL process, to see where a rotation's
# time goes.
cpu_ticks() {  # pids...
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
# The processes of the cluster that serves the bench database: its postmaster and children.
pg_dir=$(psql -Atq "$DB_URL" -c "SHOW data_directory")
postmaster=$(head -1 "$pg_dir/postmaster.pid" 2>/dev/null || true)
pg_pids() { [ -n "$postmaster" ] && { echo "$postmaster"; pgrep -P "$postmaster"; } || true; }
server_before=$(cpu_ticks "$server_pid")
pg_before=$(cpu_ticks $(pg_pids))
wrk_out=$(run_wrk 1 "$DURATION")
server_after=$(cpu_ticks "$server_pid")
pg_after=$(cpu_ticks $(pg_pids))
read -r _ requests errors seconds < <(grep '^ROTATIONS' <<<"$wrk_out")
latency=$(grep '^LATENCY_MS' <<<"$wrk_out" | cut -d' ' -f2-)
rotations=$(awk -v r="$requests" -v e="$errors" -v s="$seconds" 'BEGIN { printf "%.1f", (r - e) / s }')

rsa=$(openssl speed -seconds "$DURATION" -multi 2 rsa2048 2>/dev/null |
  awk '/^rsa +2048 bits/ { v = $6 } END { print v }')

cat >"$work/rotation.sql" <<'PGB'
\set n random(1, 120000)
BEGIN;
SELECT pg_advisory_xact_lock(1380337990, hashtext(family_id::text)) FROM bench_refresh WHERE token_hash = 'h' || :n::text;
SELECT t.id AS rid, t.family_id AS fid, t.identity_id AS iid, t.app_id AS aid, t.token_hash, t.user_agent, t.ip, t.used_at, t.expires_at, t.family_expires_at AS fexp, t.created_at, i.disabled, r.owner_identity_id IS NULL AS console FROM bench_refresh t JOIN identity i ON i.id = t.identity_id JOIN realm r ON r.id = i.realm_id WHERE t.token_hash = 'h' || :n::text FOR UPDATE OF t \gset
UPDATE bench_refresh SET used_at = now() WHERE id = :rid;
INSERT INTO bench_refresh (family_id, identity_id, app_id, token_hash, user_agent, ip, expires_at, family_expires_at) VALUES (:fid, :iid, :aid, gen_random_uuid()::text, 'bench', '127.0.0.1', now() + interval '7 days', :fexp);
COMMIT;
PGB
sed -i "s/random(1, 120000)/random(1, $POOL)/" "$work/rotation.sql"
tps=$(pgbench -n -M prepared -c 8 -j 2 -T "$DURATION" -f "$work/rotation.sql" "$DB_URL" 2>/dev/null |
  awk '/^tps/ { print $3 }')

limit=$(awk -v a="$rsa" -v b="$tps" 'BEGIN { print (a < b) ? a : b }')
ratio=$(awk -v r="$rotations" -v l="$limit" 'BEGIN { printf "%.2f", r / l }')
echo "refresh rotations/s (HTTP, app client): $rotations  (requests $requests, non-200 $errors, $latency)"
echo "RSA-2048 signs/s (openssl speed -multi 2): $rsa"
echo "pgbench -M prepared -c 8 -j 2 TPS (BEGIN; family lock; SELECT FOR UPDATE; UPDATE; INSERT; COMMIT): $tps"
echo "PostgreSQL: fsync=$(psql -Atq "$DB_URL" -c 'SHOW fsync'), synchronous_commit=$(psql -Atq "$DB_URL" -c 'SHOW synchronous_commit')"
echo "ratio to the smaller limit: $ratio (goal >= 0.8)"
# Both limits were measured with the whole machine to themselves; a rotation needs a signature
# and a transaction on the same cores, so even with nothing else to do the two together reach
# only 1 / (1/RSA + 1/TPS).
awk -v r="$rotations" -v a="$rsa" -v b="$tps" 'BEGIN {
  c = 1 / (1 / a + 1 / b)
  printf "shared-core ceiling 1/(1/RSA + 1/TPS): %.1f/s; rotations reach %.2f of it\n", c, r / c }'
hz=$(getconf CLK_TCK)
awk -v s=$((server_after - server_before)) -v p=$((pg_after - pg_before)) -v hz="$hz" \
    -v n="$requests" -v rsa="$rsa" 'BEGIN {
  printf "CPU per rotation: server %.3f ms, PostgreSQL %.3f ms (one RSA-2048 signature alone: %.3f ms)\n",
         1000 * s / hz / n, 1000 * p / hz / n, 2000 / rsa }'
