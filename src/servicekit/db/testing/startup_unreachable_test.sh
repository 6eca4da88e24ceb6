#!/usr/bin/env bash
# Start-up with the database unreachable: the migration step reports
# "Failed to acquire database connection", start-up then "Failed to run migrations", and the
# process ends with status 1 without serving.
#   startup_unreachable_test.sh SERVER_BINARY   (run from the project root)
set -uo pipefail
server=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Nothing listens on port 1 of the loopback address.
printf 'DATABASE_URL=postgres://postgres@127.0.0.1:1/postgres?connect_timeout=2\nSERVICE_PORT=0\n' >"$dir/startup.env"

env -u DATABASE_URL timeout 60 "$server" "$dir/startup.env" 2>"$dir/stderr" >/dev/null
status=$?
fail() {
  echo "FAIL: $1" >&2
  echo "--- server stderr:" >&2
  cat "$dir/stderr" >&2
  exit 1
}
[ "$status" -eq 1 ] || fail "exit status $status, want 1"
acquire=$(grep -n '"message":"Failed to acquire database connection"' "$dir/stderr" | cut -d: -f1 | head -1)
migrate=$(grep -n '"message":"Failed to run migrations"' "$dir/stderr" | cut -d: -f1 | head -1)
[ -n "$acquire" ] || fail 'no "Failed to acquire database connection" line'
[ -n "$migrate" ] || fail 'no "Failed to run migrations" line'
[ "$acquire" -lt "$migrate" ] || fail "lines in the wrong order"
grep '"message":"Failed to run migrations"' "$dir/stderr" | grep -q '"level":"error"' ||
  fail '"Failed to run migrations" is not at error level'
grep -q '"message":"Starting"' "$dir/stderr" && fail "the server went on to start"
[ "$(tail -n 1 "$dir/stderr" | grep -c 'Failed to run migrations')" -eq 1 ] ||
  fail '"Failed to run migrations" is not the last line'
echo "ok"
