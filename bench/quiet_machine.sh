# Sourced by the whole-program benchmarks: how busy the machine is, and a
# wait for it to fall idle before a timed run.

# Busy CPU seconds of the whole machine (all processes), from /proc/stat.
busy_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '/^cpu /{printf "%.2f", ($2+$3+$4+$7+$8+$9)/hz}' /proc/stat
}

# Waits (up to $QUIET_WAIT seconds, default 300; 0 disables) until the machine
# is idle: less than half a core busy over a 2 s window.
wait_quiet() {
  local limit=${QUIET_WAIT:-300} waited=0 a b
  [ "$limit" -gt 0 ] || return 0
  while :; do
    a=$(busy_seconds); sleep 2; b=$(busy_seconds); waited=$((waited+2))
    awk -v a="$a" -v b="$b" 'BEGIN{exit !((b-a)/2 < 0.5)}' && { [ "$waited" -gt 2 ] && echo "(waited ${waited}s for an idle machine)"; return 0; }
    if [ "$waited" -ge "$limit" ]; then echo "(machine still busy after ${waited}s: other load may skew times)"; return 0; fi
  done
}
