# Sourced by the test scripts: `stage NAME COMMAND...` runs COMMAND as one
# stage of a test run and prints its start, then its wall-clock time and the
# processor time (user + system) of everything it ran, as
#   == stage NAME: 123.4 s wall, 234.5 s cpu
# Each finished stage is also appended to $ONDREL_STAGE_LOG (when set) as
# "NAME WALL CPU"; `stage_summary` prints that file as a table.
# bench/ci_stages.py reads the same lines from a saved log.

# Seconds of processor time used so far by this shell's finished children,
# into the variable named $1 (`times` must run in this shell itself: in a
# command substitution it would count the subshell's children).
stage_children_cpu() {
  local f
  f=$(mktemp)
  times >"$f"
  printf -v "$1" '%s' "$(awk 'NR == 2 {
         n = split($0, t, " "); s = 0
         for (i = 1; i <= n; i++) { split(t[i], p, "m"); s += p[1] * 60 + p[2] }
         printf "%.1f", s
       }' "$f")"
  rm -f "$f"
}

stage() {
  local name=$1 t0 t1 c0 c1 rc=0
  shift
  t0=$(date +%s.%N)
  stage_children_cpu c0
  echo "== stage $name: start $(date -u +%H:%M:%S)"
  # In a subshell with errexit of its own: a failing command ends the stage
  # (errexit does not reach into a function called as `f || ...`).
  local had_e=0
  case $- in *e*) had_e=1 ;; esac
  set +e
  (set -e; "$@")
  rc=$?
  [ $had_e = 1 ] && set -e
  t1=$(date +%s.%N)
  stage_children_cpu c1
  local wall cpu
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  cpu=$(awk -v a="$c0" -v b="$c1" 'BEGIN { printf "%.1f", b - a }')
  echo "== stage $name: $wall s wall, $cpu s cpu$([ $rc = 0 ] || echo ", failed ($rc)")"
  [ -n "${ONDREL_STAGE_LOG:-}" ] && echo "$name $wall $cpu" >>"$ONDREL_STAGE_LOG"
  return $rc
}

# `stage_summary [START]`: with the run's start (date +%s.%N), also the run's
# own wall-clock time, printed as "== run: 123.4 s wall" (stages that ran side
# by side count once there, and in the total of the table's column each).
stage_summary() {
  [ -n "${ONDREL_STAGE_LOG:-}" ] && [ -s "$ONDREL_STAGE_LOG" ] || return 0
  awk 'BEGIN { printf "%-16s %9s %9s\n", "stage", "wall s", "cpu s" }
       { printf "%-16s %9.1f %9.1f\n", $1, $2, $3; w += $2; c += $3 }
       END { printf "%-16s %9.1f %9.1f\n", "total", w, c }' "$ONDREL_STAGE_LOG"
  [ -n "${1:-}" ] && awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "== run: %.1f s wall\n", b - a }'
  return 0
}

# `stage_kill_tree PID`: ends a process and every process it started.
stage_kill_tree() {
  local children child
  children=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  kill "$1" 2>/dev/null || true
  for child in $children; do
    stage_kill_tree "$child"
  done
}
