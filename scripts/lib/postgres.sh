# PostgreSQL clusters for development and tests. Sourced by scripts/run and scripts/test.
#
#   pg_cluster_start DIR PORT [throwaway]
#                               initialise (first time) and start a cluster in DIR, listening on
#                               127.0.0.1:PORT and on a Unix socket inside DIR; reuses a running
#                               one. "throwaway" skips every fsync (test clusters only).
#   pg_cluster_stop DIR         stop it (fast shutdown)
#   pg_cluster_running DIR      true when a server runs on DIR's cluster
#   pg_dev_dir                  print where scripts/run and scripts/db keep the development
#                               cluster of this checkout
#   pg_create_database PORT DB  create DB unless it exists
#   pg_free_port                print a free TCP port on 127.0.0.1
#
# When run as root, the cluster belongs to the "postgres" user (PostgreSQL refuses to run as root).
# Access is "trust" on the loopback address and the socket only; the cluster is for local use.

# Every return states its status: a bare "return" in an EXIT trap (scripts/run stopping its
# cluster) would give back the status the script was exiting with, and a failed server would
# then leave its PostgreSQL running.
pg_bindir() {
  local d
  d=$(pg_config --bindir 2>/dev/null || true)
  if [ -n "$d" ] && [ -x "$d/pg_ctl" ]; then echo "$d"; return 0; fi
  for d in /usr/lib/postgresql/*/bin; do
    if [ -x "$d/pg_ctl" ]; then echo "$d"; return 0; fi
  done
  echo "postgres: pg_ctl not found; run scripts/setup" >&2
  return 1
}

pg_as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    # From /, which that user may enter whatever the caller's directory is (paths are absolute).
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

pg_cluster_start() {
  local dir=$1 port=$2 throwaway=${3:-} bin init_opts=() server_opts=""
  bin=$(pg_bindir) || return 1
  if [ "$throwaway" = throwaway ]; then
    init_opts=(--no-sync)
    server_opts="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir"; fi
  chmod 700 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    pg_as_owner "$bin/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
      "${init_opts[@]}" >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  if pg_as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
    return 0
  fi
  pg_as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories='$dir' -c max_connections=200 $server_opts" \
    start >/dev/null || { tail -n 20 "$dir/server.log" >&2; return 1; }
}

pg_cluster_stop() {
  local dir=$1 bin
  bin=$(pg_bindir) || return 1
  [ -f "$dir/data/PG_VERSION" ] || return 0
  pg_as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
}

pg_cluster_running() {
  local dir=$1 bin
  bin=$(pg_bindir) || return 1
  [ -f "$dir/data/PG_VERSION" ] || return 1
  pg_as_owner "$bin/pg_ctl" -D "$dir/data" status >/dev/null 2>&1
}

# The development cluster lives in .pgdata/ of the checkout, except when run as root: the
# "postgres" user who then owns the cluster may not be able to enter the checkout (a checkout in
# root's home, or one made by mktemp -d), so it lives in that user's home directory instead, one
# per checkout. A .pgdata/ that already holds a cluster keeps being used.
pg_dev_dir() {
  local root home
  root=$(pwd -P)
  if [ "$(id -u)" -ne 0 ] || [ -f "$root/.pgdata/data/PG_VERSION" ]; then
    echo "$root/.pgdata"
    return 0
  fi
  home=$(getent passwd postgres | cut -d: -f6)
  [ -n "$home" ] || home=/var/lib/postgresql
  if [ ! -d "$home/velmo" ]; then
    mkdir -p "$home/velmo"
    chown postgres: "$home/velmo"
  fi
  echo "$home/velmo/$(basename "$root")-$(printf '%s' "$root" | cksum | cut -d' ' -f1)"
}

pg_create_database() {
  local port=$1 db=$2
  if ! psql -h 127.0.0.1 -p "$port" -U postgres -d postgres -tAc \
      "SELECT 1 FROM pg_database WHERE datname = '$db'" | grep -q 1; then
    createdb -h 127.0.0.1 -p "$port" -U postgres "$db"
  fi
}

pg_free_port() {
  local port i
  for i in $(seq 1 100); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "postgres: no free port found" >&2
  return 1
}
