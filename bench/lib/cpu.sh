# CPU time spent by processes and by the whole machine, so a benchmark can say where a request's
# time goes and whether the cores were full. Source it, then:
#   cpu_ticks PID...     clock ticks (user + system) the processes have used so far; gone ones count 0
#   pg_pids DATA_DIR     the postmaster of the cluster in DATA_DIR and its children (the backends)
#   child_pids PID       PID and its children (nginx: master and workers)
#   machine_ticks        "BUSY TOTAL": clock ticks of all cores since boot, busy and in all
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    # Fields 14 and 15; the command name (field 2) has no blank for our processes.
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

pg_pids() {
  local postmaster
  postmaster=$(head -1 "$1/postmaster.pid" 2>/dev/null || true)
  [ -n "$postmaster" ] || return 0
  echo "$postmaster"
  pgrep -P "$postmaster" || true
}

child_pids() {
  echo "$1"
  pgrep -P "$1" || true
}

machine_ticks() {
  awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t; exit }' /proc/stat
}
