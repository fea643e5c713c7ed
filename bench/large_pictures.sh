#!/usr/bin/env bash
# Usage: large_pictures.sh QUARN_BINARY
# Runs the given quarn binary on four 16383x16383 RGBA PNG files (all black,
# ~1 MB each, each slightly different), once with default limits and once
# under `ulimit -v 8000000`. Prints wall time, CPU, peak RSS, peak thread
# count, exit code and, per file, whether it was rewritten.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?usage: $0 QUARN_BINARY}
bin=$(readlink -f "$bin")
[ -x "$bin" ] || { echo "not executable: $bin" >&2; exit 2; }
cache=${BENCH_CACHE:-$(cd "$here/.." && pwd)/build/bench-cache}
inputs="$cache/inputs/large"
work=${WORK_DIR:-$cache/work}

# ---- inputs (made once) ----
make_inputs() {
  mkdir -p "$inputs"
  local files_to_make=(
    "black_a.png|--text=Comment=first"
    "black_b.png|--white=0,0 --text=Comment=second"
    "black_c.png|--white=8191,8191 --text=Comment=third"
    "black_d.png|--white=16382,16382 --text=Comment=fourth"
  )
  local pids=() s name args
  for s in "${files_to_make[@]}"; do
    name=${s%%|*}; args=${s#*|}
    [ -s "$inputs/$name" ] && continue
    # shellcheck disable=SC2086
    ( python3 "$here/make_black_png.py" "$inputs/$name.tmp" $args && mv "$inputs/$name.tmp" "$inputs/$name" ) &
    pids+=($!)
  done
  local p; for p in "${pids[@]}"; do wait "$p" || { echo "input generation failed" >&2; exit 2; }; done
}
make_inputs

# Prints "WxH bitdepth colortype" from a PNG's IHDR.
ihdr() {
  python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read(33)
if d[:8] != b"\x89PNG\r\n\x1a\n" or d[12:16] != b"IHDR":
    print("not-png"); sys.exit()
w, h, bd, ct = struct.unpack(">IIBB", d[16:26])
print(f"{w}x{h} depth={bd} colortype={ct}")
PY
}

# busy_seconds and wait_quiet
. "$here/quiet_machine.sh"

# run_once LABEL VLIMIT(empty for none); sets OTHER_CPU.
OTHER_CPU=0
run_once() {
  local label=$1 vlimit=$2
  local dir="$work/large_$label"
  rm -rf "$dir"; mkdir -p "$dir"
  cp "$inputs"/*.png "$dir"/
  sync
  echo "=== $label: $bin -process=4 $dir ${vlimit:+(ulimit -v $vlimit)}"
  wait_quiet
  local tf="$work/large_$label.time"
  local busy0; busy0=$(busy_seconds)
  echo "loadavg before: $(cut -d' ' -f1-3 /proc/loadavg)"
  (
    [ -n "$vlimit" ] && ulimit -v "$vlimit"
    exec /usr/bin/time -v -o "$tf" "$bin" -process=4 "$dir"
  ) > "$work/large_$label.out" 2>&1 &
  local tpid=$! child="" n peak=0 v vmpeak=0
  while kill -0 "$tpid" 2>/dev/null; do
    if [ -z "$child" ]; then
      child=$(cat /proc/"$tpid"/task/"$tpid"/children 2>/dev/null | awk '{print $1}')
    fi
    if [ -n "$child" ] && [ -d /proc/"$child"/task ]; then
      n=$(ls /proc/"$child"/task 2>/dev/null | wc -l)
      [ "$n" -gt "$peak" ] && peak=$n
      v=$(awk '/^VmPeak:/{print $2}' /proc/"$child"/status 2>/dev/null); [ -n "$v" ] && vmpeak=$v
    fi
    sleep 0.1
  done
  wait "$tpid"; local rc=$?
  local busy1; busy1=$(busy_seconds)
  local wall maxrss user sys status sig
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tf")
  maxrss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tf")
  user=$(sed -n 's/.*User time (seconds): //p' "$tf")
  sys=$(sed -n 's/.*System time (seconds): //p' "$tf")
  status=$(sed -n 's/.*Exit status: //p' "$tf")
  sig=$(sed -n 's/.*Command terminated by signal //p' "$tf")
  echo "wall: $wall"
  echo "cpu: user ${user}s sys ${sys}s"
  OTHER_CPU=$(awk -v a="$busy0" -v b="$busy1" -v u="$user" -v s="$sys" 'BEGIN{o=b-a-u-s; if (o<0) o=0; printf "%.1f", o}')
  echo "other processes' cpu during the run: ${OTHER_CPU}s"
  echo "peak RSS: ${maxrss} kB ($(awk -v k="$maxrss" 'BEGIN{printf "%.1f", k/1048576}') GiB)"
  echo "peak threads: $peak"
  echo "peak virtual size (VmPeak, last sample): ${vmpeak} kB ($(awk -v k="$vmpeak" 'BEGIN{printf "%.1f", k/1048576}') GiB)"
  echo "exit code: $rc (time reports status ${status:-?}${sig:+, signal $sig})"
  if [ -s "$work/large_$label.out" ]; then
    echo "output:"; sed 's/^/  | /' "$work/large_$label.out" | head -20
  fi
  local f b a changed=0 failed=()
  for f in "$inputs"/*.png; do
    local n=$(basename "$f")
    b=$(stat -c %s "$f"); a=$(stat -c %s "$dir/$n" 2>/dev/null || echo missing)
    if cmp -s "$f" "$dir/$n"; then
      echo "  $n: unchanged $b"
      failed+=("$n")
    else
      echo "  $n: rewritten $b -> $a  [$(ihdr "$dir/$n")]"
      changed=$((changed+1))
    fi
  done
  echo "rewritten: $changed/4; unchanged: ${failed[*]:-none}"
  echo
}

# A run during which other processes used more than $MAX_OTHER_CPU CPU seconds
# (default 20) is repeated, at most $MAX_TRIES tries (default 3); the last is kept.
run() {
  local try max_tries=${MAX_TRIES:-3} max_other=${MAX_OTHER_CPU:-20}
  for try in $(seq 1 "$max_tries"); do
    run_once "$@"
    if [ "$try" -lt "$max_tries" ] && awk -v o="$OTHER_CPU" -v m="$max_other" 'BEGIN{exit !(o>m)}'; then
      echo "(the run above is discarded: other processes used ${OTHER_CPU}s of CPU; repeating)"
      echo
      continue
    fi
    break
  done
}

mkdir -p "$work"
echo "binary: $bin"
echo "inputs: $(ls "$inputs" | tr '\n' ' ')"
for f in "$inputs"/*.png; do echo "  $(basename "$f") $(stat -c %s "$f") [$(ihdr "$f")]"; done
echo
run default ""
run vlimit 8000000
