#!/usr/bin/env bash
# Usage: runnable_threads.sh QUARN_BINARY [FOLDER] [-- QUARN_OPTIONS...]
# Runs quarn once over a fresh copy of FOLDER (default: the mixed folder that
# mixed_folder.sh builds) and samples the state of every thread of the process
# every 20 ms (/proc/PID/task/*/stat). Prints how many threads were runnable
# at once (max, 95th percentile, mean) against the CPU count, the thread
# count, wall and CPU time, peak resident set, and the bytes before and after.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?usage: $0 QUARN_BINARY [FOLDER] [-- OPTIONS...]}
shift
bin=$(readlink -f "$bin")
[ -x "$bin" ] || { echo "not executable: $bin" >&2; exit 2; }
cache=${BENCH_CACHE:-$(cd "$here/.." && pwd)/build/bench-cache}
folder="$cache/inputs/mixed"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then folder=$1; shift; fi
[ "${1:-}" = "--" ] && shift
[ -d "$folder" ] || { echo "no folder $folder (run mixed_folder.sh once to make it)" >&2; exit 2; }
work=${WORK_DIR:-$cache/work}
dir="$work/runnable_threads"
rm -rf "$dir"; mkdir -p "$dir"
cp -p "$folder"/* "$dir"/ 2>/dev/null
npng=$(find "$dir" -type f -iname '*.png' | wc -l)
njpg=$(find "$dir" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | wc -l)
bytes_in=$(find "$dir" -type f -printf '%s\n' | awk '{s+=$1} END{print s+0}')
samples="$work/runnable_threads.samples"
: > "$samples"

echo "binary: $bin $*"
echo "machine: $(nproc) cpus; loadavg $(cut -d' ' -f1-3 /proc/loadavg) (other load skews wall times)"
echo "inputs: $folder: $npng PNG, $njpg JPEG, $bytes_in bytes"

tf="$work/runnable_threads.time"
/usr/bin/time -v -o "$tf" "$bin" "$@" "$dir" > "$work/runnable_threads.out" 2>&1 &
tpid=$!
child=""
while kill -0 "$tpid" 2>/dev/null; do
  [ -z "$child" ] && child=$(awk '{print $1}' /proc/"$tpid"/task/"$tpid"/children 2>/dev/null)
  if [ -n "$child" ]; then
    # Third field of each thread's stat: R = running or ready to run.
    awk '$3 == "R" {r++} {n++} END {if (n) print r+0, n}' /proc/"$child"/task/*/stat 2>/dev/null >> "$samples"
  fi
  sleep 0.02
done
wait "$tpid"; rc=$?
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tf" |
       awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
user=$(sed -n 's/.*User time (seconds): //p' "$tf")
sys=$(sed -n 's/.*System time (seconds): //p' "$tf")
rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tf")
bytes_out=$(find "$dir" -type f -printf '%s\n' | awk '{s+=$1} END{print s+0}')
[ -s "$work/runnable_threads.out" ] && sed 's/^/  | /' "$work/runnable_threads.out" | head -10

sort -n -k1,1 "$samples" | awk -v cpus="$(nproc)" -v wall="$wall" -v user="$user" -v sys="$sys" \
    -v rc="$rc" -v bin="$bytes_in" -v bout="$bytes_out" -v rss="$rss" '
  { r[NR] = $1; s += $1; if ($2 > tmax) tmax = $2 }
  END {
    n = NR
    if (n == 0) { print "no samples (the run ended within 20 ms?)"; exit }
    k = int(0.95 * n + 0.999999); if (k < 1) k = 1; if (k > n) k = n
    printf "samples: %d every 20 ms\n", n
    printf "runnable threads: max %d  p95 %d  mean %.1f  (cpus %d)\n", r[n], r[k], s / n, cpus
    printf "threads alive: max %d\n", tmax
    printf "wall %.2fs  cpu %.2fs (user %s sys %s)  peak RSS %d kB  exit %d\n", wall, user + sys, user, sys, rss, rc
    printf "bytes: before %d  after %d (%.2f%%)\n", bin, bout, bin ? 100 * bout / bin : 0
  }'
