#!/usr/bin/env bash
# Usage: mixed_folder.sh QUARN_BINARY [RUNS]
# Times a default quarn run over a mixed folder of ~130 real PNG/JPEG images
# (Debian wallpapers, grub/login pictures, Adwaita icons, GNOME background
# photos decoded to PNG and JPEG). Each run works on a fresh copy; the copy is
# not timed. Prints median/min/max wall, median CPU, bytes before/after, peak
# RSS and peak thread count.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?usage: $0 QUARN_BINARY [RUNS]}
runs=${2:-5}
bin=$(readlink -f "$bin")
[ -x "$bin" ] || { echo "not executable: $bin" >&2; exit 2; }
cache=${BENCH_CACHE:-$(cd "$here/.." && pwd)/build/bench-cache}
inputs="$cache/inputs/mixed"
work=${WORK_DIR:-$cache/work}

make_inputs() {
  [ -f "$inputs/.complete" ] && return 0
  for t in dwebp convert; do
    command -v $t >/dev/null || { echo "missing $t (apt-get install webp imagemagick)" >&2; exit 2; }
  done
  rm -rf "$inputs"; mkdir -p "$inputs"
  local f n
  # Wallpapers, grub and login pictures, logos (regular files only).
  find /usr/share/desktop-base /usr/share/backgrounds/xfce /usr/share/images/desktop-base \
       -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \) 2>/dev/null |
    LC_ALL=C sort | while read -r f; do
      n=${f#/usr/share/}; n=${n//\//_}
      cp "$f" "$inputs/wp_$n"
    done
  # Adwaita icons: a fixed, evenly spaced pick per size.
  local size count
  for pick in 16x16:8 22x22:8 24x24:8 32x32:8 48x48:8 64x64:8 96x96:8 256x256:3 512x512:9; do
    size=${pick%%:*}; count=${pick#*:}
    find /usr/share/icons/Adwaita/"$size" -type f -name '*.png' | LC_ALL=C sort |
      awk -v c="$count" '{a[NR]=$0} END{for(i=0;i<c;i++){k=int(i*NR/c)+1; if(k<=NR) print a[k]}}' |
      while read -r f; do
        n=${f#/usr/share/icons/Adwaita/}; n=${n//\//_}
        cp "$f" "$inputs/icon_$n"
      done
  done
  # GNOME background photos: WebP -> PNG 1920 wide, and JPEG q92.
  local tmp; tmp=$(mktemp -d)
  for f in /usr/share/backgrounds/gnome/*.webp; do
    [ "$(stat -c %s "$f")" -lt 10000 ] && continue
    n=$(basename "$f" .webp)
    dwebp -quiet "$f" -o "$tmp/$n.png" || continue
    convert "$tmp/$n.png" -resize 1920x "$inputs/gnome_$n.png"
    convert "$tmp/$n.png" -resize 1920x -quality 92 "$inputs/gnome_$n.jpg"
    rm -f "$tmp/$n.png"
  done
  rmdir "$tmp"
  touch "$inputs/.complete"
}
make_inputs

# busy_seconds and wait_quiet
. "$here/quiet_machine.sh"

files=$(find "$inputs" -type f ! -name '.complete' | wc -l)
npng=$(find "$inputs" -type f -iname '*.png' | wc -l)
njpg=$(find "$inputs" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | wc -l)
bytes_in=$(find "$inputs" -type f ! -name '.complete' -printf '%s\n' | awk '{s+=$1} END{print s}')
echo "binary: $bin"
echo "machine: $(nproc) cpus; loadavg $(cut -d' ' -f1-3 /proc/loadavg) (other load skews wall times)"
echo "inputs: $inputs: $files files ($npng PNG, $njpg JPEG), $bytes_in bytes"
echo

mkdir -p "$work"
# A run during which other processes used more than $MAX_OTHER_CPU CPU seconds
# (default 5) is discarded and repeated, at most $MAX_TRIES times (default 4);
# the last try is kept either way.
max_other=${MAX_OTHER_CPU:-5}
max_tries=${MAX_TRIES:-4}
results=()
discarded=0
for i in $(seq 1 "$runs"); do
 for try in $(seq 1 "$max_tries"); do
  dir="$work/folder_run$i"
  rm -rf "$dir"; mkdir -p "$dir"
  cp -p "$inputs"/* "$dir"/
  sync
  wait_quiet
  load0=$(cut -d' ' -f1 /proc/loadavg)
  busy0=$(busy_seconds)
  tf="$work/folder_run$i.time"
  /usr/bin/time -v -o "$tf" "$bin" "$dir" > "$work/folder_run$i.out" 2>&1 &
  tpid=$!; child=""; peak=0; vmpeak=0
  while kill -0 "$tpid" 2>/dev/null; do
    [ -z "$child" ] && child=$(cat /proc/"$tpid"/task/"$tpid"/children 2>/dev/null | awk '{print $1}')
    if [ -n "$child" ] && [ -d /proc/"$child"/task ]; then
      n=$(ls /proc/"$child"/task 2>/dev/null | wc -l)
      [ "$n" -gt "$peak" ] && peak=$n
      v=$(awk '/^VmPeak:/{print $2}' /proc/"$child"/status 2>/dev/null); [ -n "$v" ] && vmpeak=$v
    fi
    sleep 0.1
  done
  wait "$tpid"; rc=$?
  busy1=$(busy_seconds)
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tf" |
         awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }')
  user=$(sed -n 's/.*User time (seconds): //p' "$tf")
  sys=$(sed -n 's/.*System time (seconds): //p' "$tf")
  rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tf")
  after=$(find "$dir" -type f -printf '%s\n' | awk '{s+=$1} END{print s}')
  changed=0
  for f in "$inputs"/*; do cmp -s "$f" "$dir/$(basename "$f")" || changed=$((changed+1)); done
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN{printf "%.2f", u+s}')
  other=$(awk -v a="$busy0" -v b="$busy1" -v c="$cpu" 'BEGIN{o=b-a-c; if (o<0) o=0; printf "%.1f", o}')
  printf 'run %d: wall %.2fs cpu %ss (user %s sys %s) rss %s kB vmpeak %s kB threads %d exit %d bytes-after %s rewritten %d/%d loadavg-before %s other-cpu %ss\n' \
    "$i" "$wall" "$cpu" "$user" "$sys" "$rss" "$vmpeak" "$peak" "$rc" "$after" "$changed" "$files" "$load0" "$other"
  if [ -s "$work/folder_run$i.out" ]; then sed 's/^/  | /' "$work/folder_run$i.out" | head -10; fi
  if [ "$try" -lt "$max_tries" ] && awk -v o="$other" -v m="$max_other" 'BEGIN{exit !(o>m)}'; then
    echo "  (discarded: other processes used ${other}s of CPU; repeating)"
    discarded=$((discarded+1))
    continue
  fi
  results+=("$wall $cpu $rss $peak $rc $after $other")
  break
 done
done

echo
echo "discarded runs (other load): $discarded"
printf '%s\n' "${results[@]}" | awk -v bin_in="$bytes_in" -v maxo="$max_other" '
  { w[NR]=$1; c[NR]=$2; r[NR]=$3; t[NR]=$4; e[NR]=$5; b[NR]=$6; if ($7>maxo) busy++ }
  function med(a, n,   i, j, x, s) {
    for (i=1;i<=n;i++) s[i]=a[i]
    for (i=2;i<=n;i++) { x=s[i]; for (j=i-1;j>=1 && s[j]>x;j--) s[j+1]=s[j]; s[j+1]=x }
    return (n%2) ? s[(n+1)/2] : (s[n/2]+s[n/2+1])/2
  }
  END {
    n=NR; wmin=w[1]; wmax=w[1]; rmax=r[1]; tmax=t[1]; bsame=1; rcs=""
    for (i=1;i<=n;i++) { if (w[i]<wmin) wmin=w[i]; if (w[i]>wmax) wmax=w[i]; if (r[i]>rmax) rmax=r[i]; if (t[i]>tmax) tmax=t[i]; if (b[i]!=b[1]) bsame=0; rcs=rcs e[i] " " }
    printf "runs: %d\n", n
    printf "wall: median %.2fs  min %.2fs  max %.2fs\n", med(w,n), wmin, wmax
    printf "cpu (user+sys): median %.2fs\n", med(c,n)
    printf "bytes: before %d  after %d (%.2f%%)%s\n", bin_in, b[1], 100*b[1]/bin_in, bsame ? "" : "  (differs between runs!)"
    printf "peak RSS: run 1 %d kB, max over runs %d kB\n", r[1], rmax
    printf "peak threads: run 1 %d, max over runs %d\n", t[1], tmax
    printf "exit codes: %s\n", rcs
    if (busy) printf "WARNING: %d kept run(s) still had other load above %ss of CPU\n", busy, maxo
  }'
