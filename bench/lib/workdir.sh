# A benchmark's scratch folder and its clean-up. Source it (from the repository root): it sets
# work to a new folder and, on exit, stops the server whose pid is in server_pid and the
# PostgreSQL cluster in own_pg (when set), then removes the folder.
work=$(mktemp -d)
chmod 755 "$work"
server_pid=""
own_pg=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$own_pg" ]; then pg_cluster_stop "$own_pg"; fi
  rm -rf "$work"
}
trap cleanup EXIT
