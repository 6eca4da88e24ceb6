#!/usr/bin/env bash
# The cluster helpers as scripts/run uses them: a cluster the script started is stopped by its
# EXIT trap whatever status the script exits with, the server's (0; 1 when it failed to start;
# 141 when a broken pipe ended it, as when the reader of its log went away on Ctrl-C), and that
# status is kept; and the development cluster of a checkout nobody else may enter starts.
#   postgres_test.sh   (run from the project root)
set -euo pipefail
. scripts/lib/postgres.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/velmo-pgtest.XXXXXX")
trap 'pg_cluster_stop "$dir"; rm -rf "$dir"' EXIT
port=$(pg_free_port)
fail() {
  echo "FAIL: $1" >&2
  exit 1
}
for status in 0 1 141; do
  pg_cluster_start "$dir" "$port" throwaway
  pg_cluster_running "$dir" || fail "the cluster did not start"
  got=0
  bash -c 'set -euo pipefail
    . scripts/lib/postgres.sh
    trap "pg_cluster_stop \"$1\"" EXIT
    exit "$2"' _ "$dir" "$status" || got=$?
  [ "$got" -eq "$status" ] || fail "exit status $got, want $status"
  ! pg_cluster_running "$dir" || fail "the cluster still runs after an exit with status $status"
done

# The development cluster of a checkout that only its owner may enter (as mktemp -d makes it):
# the cluster's owner can still reach where it is kept, and it starts there.
checkout="$dir/checkout"
mkdir -m 700 "$checkout"
dev=$(cd "$checkout" && pg_dev_dir)
trap 'pg_cluster_stop "$dir"; pg_cluster_stop "$dev"; rm -rf "$dir" "$dev"' EXIT
pg_cluster_start "$dev" "$(pg_free_port)" throwaway || fail "no cluster for a checkout in $checkout"
pg_cluster_running "$dev" || fail "the cluster in $dev did not start"
echo "ok: the cluster is stopped on every exit status; a private checkout's runs in $dev"
