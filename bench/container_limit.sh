#!/usr/bin/env bash
# Runs quarn in a memory control group (cgroup v1 or v2, nested under the
# caller's own; needs root), as in a container, or under an address-space
# limit, over a folder of real pictures: Debian wallpapers, login and grub
# pictures, Adwaita icons, the GNOME backgrounds decoded to PNG at 1920 wide
# (RGB and RGBA), at 3840x2160 and 5120x2880, and as JPEGs (baseline 4:2:0,
# progressive, progressive 4:4:4). Each run is one of:
#   MB[:options]      in a memory group of MB megabytes
#   v:KB[:options]    under `ulimit -v KB`, no group
#   0[:options]       no limit at all (the run the others are set against)
# (default: 0, 400, 1024 and 400:-process=2). For each run prints the exit
# code (137: killed by the kernel), the wall and CPU time (user+sys) and
# their ratio to the unlimited run with the same options where one ran
# before it, the group's OOM kills, its peak against its limit, the files
# rewritten and left whole (a rewritten file must be a picture of the same
# size, checked by ImageMagick), and the process's resident set over time.
# Every file left whole is listed beside its peak alone: the peak resident
# set (GNU time) of the same binary run on that file by itself with one
# worker, no team and no limit (cached per binary), with the count of such
# files whose peak alone is under two thirds of the limit.
# Usage: bench/container_limit.sh [path to quarn] [run ...]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
quarn=$(readlink -f "${1:-$root/build/core/driver/quarn}")
shift || true
runs=("$@")
[ ${#runs[@]} -gt 0 ] || runs=(0 400 1024 400:-process=2)
for tool in "$quarn" dwebp convert identify cjpeg djpeg python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
needs_group=0
for entry in "${runs[@]}"; do
    case ${entry%%:*} in 0 | v) ;; *) needs_group=1 ;; esac
done
[ $needs_group = 0 ] || [ "$(id -u)" = 0 ] || { echo "needs root for a control group" >&2; exit 1; }
cache=${BENCH_CACHE:-$root/build/bench-cache}/container-folder
work=$(mktemp -d)
group=""
sampler=""
cleanup() {
    [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
    [ -n "$group" ] && rmdir "$group" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export LOCALAPPDATA="$work"

make_folder() {
    [ -f "$cache/.complete" ] && return 0
    rm -rf "$cache"
    mkdir -p "$cache"
    local f n tmp
    find /usr/share/desktop-base /usr/share/backgrounds/xfce /usr/share/images/desktop-base \
        -type f \( -iname '*.png' -o -iname '*.jpg' -o -iname '*.jpeg' \) 2>/dev/null | LC_ALL=C sort |
        while read -r f; do
            n=${f#/usr/share/}
            cp "$f" "$cache/wp_${n//\//_}"
        done
    for pick in 16x16:6 24x24:6 48x48:6 64x64:6 96x96:6 256x256:3 512x512:6; do
        find /usr/share/icons/Adwaita/"${pick%%:*}" -type f -name '*.png' | LC_ALL=C sort |
            awk -v c="${pick#*:}" '{a[NR]=$0} END{for(i=0;i<c;i++){k=int(i*NR/c)+1; if(k<=NR) print a[k]}}' |
            while read -r f; do
                n=${f#/usr/share/icons/Adwaita/}
                cp "$f" "$cache/icon_${n//\//_}"
            done
    done
    tmp=$(mktemp -d)
    local i=0
    for f in /usr/share/backgrounds/gnome/*.webp; do
        [ "$(stat -c %s "$f")" -lt 10000 ] && continue
        n=$(basename "$f" .webp)
        dwebp -quiet "$f" -o "$tmp/$n.png"
        convert "$tmp/$n.png" -resize 1920x1200! -depth 8 PNG24:"$cache/gnome_$n.png"
        convert "$tmp/$n.png" -resize 1920x1200! -alpha set -channel A -evaluate set 96% -depth 8 \
            PNG32:"$cache/gnome_${n}_rgba.png"
        convert "$tmp/$n.png" -resize 1920x1200! -quality 92 "$cache/gnome_$n.jpg"
        convert "$tmp/$n.png" -resize 3840x2160! -depth 8 ppm:"$tmp/$n.ppm"
        cjpeg -quality 90 -progressive -outfile "$cache/gnome_${n}_3840_progressive.jpg" "$tmp/$n.ppm"
        case $((i % 4)) in
            0) convert "$tmp/$n.ppm" -depth 8 PNG24:"$cache/gnome_${n}_3840.png" ;;
            1) convert "$tmp/$n.png" -resize 5120x2880! -depth 8 ppm:- |
                   cjpeg -quality 92 -progressive -sample 1x1 -outfile "$cache/gnome_${n}_5120_progressive444.jpg" ;;
            2) convert "$tmp/$n.png" -resize 5120x2880! -depth 8 PNG24:"$cache/gnome_${n}_5120.png" ;;
            3) cjpeg -quality 92 -outfile "$cache/gnome_${n}_3840.jpg" "$tmp/$n.ppm" ;;
        esac
        rm -f "$tmp/$n.png" "$tmp/$n.ppm"
        i=$((i + 1))
    done
    rm -rf "$tmp"
    touch "$cache/.complete"
}
make_folder
files=$(find "$cache" -type f ! -name .complete | wc -l)
echo "folder: $files files, $(du -sm --exclude=.complete "$cache" | cut -f1) MB ($cache)"
echo "machine: $(nproc) cpus, loadavg $(cut -d' ' -f1-3 /proc/loadavg)"

own=$(awk -F: '$2 == "memory" {print $3} $1 == "0" && $2 == "" {u=$3} END {}' /proc/self/cgroup)
if [ -d /sys/fs/cgroup/memory ]; then
    group=/sys/fs/cgroup/memory${own%/}/quarn-bench-$$
    v1=1
else
    own=$(awk -F: '$1 == "0" {print $3}' /proc/self/cgroup)
    group=/sys/fs/cgroup${own%/}/quarn-bench-$$
    v1=0
fi

# The group's charge in bytes, its peak and its OOM kills.
usage() { cat "$group/$([ $v1 = 1 ] && echo memory.usage_in_bytes || echo memory.current)"; }
peak() { cat "$group/$([ $v1 = 1 ] && echo memory.max_usage_in_bytes || echo memory.peak)" 2>/dev/null || echo 0; }
kills() {
    if [ $v1 = 1 ]; then awk '$1 == "oom_kill" {print $2}' "$group/memory.oom_control"
    else awk '$1 == "oom_kill" {print $2}' "$group/memory.events"; fi
}

# The peak alone of one file (MB), cached per binary.
peaks=${cache%/*}/peaks-alone-$(sha256sum "$quarn" | cut -c1-16)
touch "$peaks"
peak_alone() {
    local name=$1 p
    p=$(awk -v n="$name" '$1 == n {print $2; exit}' "$peaks")
    if [ -z "$p" ]; then
        rm -rf "$work/alone"
        mkdir "$work/alone"
        cp "$cache/$name" "$work/alone/"
        p=$(OMP_THREAD_LIMIT=1 /usr/bin/time -f %M "$quarn" -process=1 "$work/alone" 2>&1 >/dev/null | tail -1)
        p=$((p / 1024))
        echo "$name $p" >>"$peaks"
    fi
    echo "$p"
}

declare -A base_wall base_cpu
for entry in "${runs[@]}"; do
    limit=${entry%%:*}
    rest=${entry#"$limit"}
    rest=${rest#:}
    kind=group
    limit_mb=$limit
    if [ "$limit" = 0 ]; then
        kind=none
    elif [ "$limit" = v ]; then
        kind=vm
        limit_kb=${rest%%:*}
        rest=${rest#"$limit_kb"}
        rest=${rest#:}
        limit_mb=$((limit_kb / 1024))
    fi
    opt=$rest
    if [ $kind = group ]; then
        mkdir "$group"
        if [ $v1 = 1 ]; then
            echo $((limit_mb * 1048576)) >"$group/memory.limit_in_bytes"
            echo $((limit_mb * 1048576)) >"$group/memory.memsw.limit_in_bytes" 2>/dev/null || true
        else
            echo $((limit_mb * 1048576)) >"$group/memory.max"
            echo 0 >"$group/memory.swap.max" 2>/dev/null || true
        fi
    fi
    rm -rf "$work/in"
    mkdir "$work/in"
    cp "$cache"/* "$work/in/"
    sync
    start=$(date +%s.%N)
    set +e
    case $kind in
        group) sh -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$group" \
                   /usr/bin/time -o "$work/time" -f "%U %S" "$quarn" $opt "$work/in" >/dev/null 2>"$work/err" & ;;
        vm) sh -c 'ulimit -v "$1"; shift; exec "$@"' sh "$limit_kb" \
                /usr/bin/time -o "$work/time" -f "%U %S" "$quarn" $opt "$work/in" >/dev/null 2>"$work/err" & ;;
        none) /usr/bin/time -o "$work/time" -f "%U %S" "$quarn" $opt "$work/in" >/dev/null 2>"$work/err" & ;;
    esac
    pid=$!
    # Resident set and the group's charge every half second.
    (
        t=0
        while kill -0 $pid 2>/dev/null; do
            q=$(pgrep -P $pid -n 2>/dev/null || echo $pid)
            rss=$(awk '/^VmRSS:/ {print int($2 / 1024)}' /proc/$q/status 2>/dev/null)
            g=0
            [ $kind = group ] && g=$(($(usage) / 1048576))
            echo "$t ${rss:-0} $g"
            sleep 0.5
            t=$((t + 1))
        done
    ) >"$work/samples" &
    sampler=$!
    wait $pid
    rc=$?
    wait $sampler
    sampler=""
    set -e
    end=$(date +%s.%N)
    wall=$(echo "$end - $start" | bc)
    cpu=$(awk 'NF == 2 {print $1 + $2}' "$work/time" | tail -1)
    cpu=${cpu:-0}
    done_n=0 whole=0 broken=0
    : >"$work/whole"
    for f in "$cache"/*; do
        b=$(basename "$f")
        if cmp -s "$f" "$work/in/$b"; then
            whole=$((whole + 1))
            echo "$b" >>"$work/whole"
        elif [ "$(identify -format '%wx%h' "$f[0]" 2>/dev/null)" = "$(identify -format '%wx%h' "$work/in/$b[0]" 2>/dev/null)" ]; then
            done_n=$((done_n + 1))
        else
            broken=$((broken + 1))
        fi
    done
    case $kind in
        group) what=$(printf "%5d MB" "$limit_mb") ;;
        vm) what=$(printf "ulimit -v %d" "$limit_kb") ;;
        none) what="no limit" ;;
    esac
    against=""
    if [ $kind = none ]; then
        cp "$work/whole" "$work/whole-unlimited${opt// /_}"
        base_wall[${opt:-.}]=$wall
        base_cpu[${opt:-.}]=$cpu
    elif [ -n "${base_wall[${opt:-.}]:-}" ]; then
        against=$(printf " (%.2fx and %.2fx the unlimited run)" "$(echo "$wall / ${base_wall[${opt:-.}]}" | bc -l)" \
            "$(echo "$cpu / (${base_cpu[${opt:-.}]} + 0.001)" | bc -l)")
    fi
    group_part=""
    [ $kind = group ] && group_part=$(printf "; OOM kills %s; group peak %4d MB of %d" "$(kills)" $(($(peak) / 1048576)) "$limit_mb")
    printf "== %-16s %-12s exit %3d%s after %6.1f s, CPU %7.1f s%s%s; files done %d, whole %d, damaged %d\n" \
        "$what" "${opt:-(default)}" $rc "$([ $rc = 137 ] && echo ' (killed)')" "$wall" "$cpu" "$against" \
        "$group_part" $done_n $whole $broken
    # The resident set over time, one line of at most 40 samples (MB).
    awk '{t[NR]=$1; r[NR]=$2; g[NR]=$3} END {
        step = NR > 40 ? NR / 40 : 1; line = "   rss MB over time:";
        for (i = 1; i <= NR; i += step) line = line " " r[int(i)];
        print line; maxr = 0; for (i = 1; i <= NR; i++) if (r[i] > maxr) maxr = r[i];
        printf "   rss peak %d MB over %d samples (every 0.5 s)\n", maxr, NR }' "$work/samples"
    # Files left whole beside their peak alone, under a limit (less those the
    # unlimited run with the same options left whole too, where it ran first).
    if [ $kind != none ] && [ -s "$work/whole" ]; then
        under=0 listed="" others=""
        while read -r b; do
            # A file the unlimited run left whole too is not smaller anyway.
            if [ -f "$work/whole-unlimited${opt// /_}" ] && grep -qxF "$b" "$work/whole-unlimited${opt// /_}"; then
                continue
            fi
            p=$(peak_alone "$b")
            if [ $((p * 3)) -lt $((limit_mb * 2)) ]; then
                under=$((under + 1))
                listed="$listed $b($p)"
            else
                others="$others $b($p)"
            fi
        done <"$work/whole"
        echo "   left whole, peak alone (MB) under 2/3 of the limit: $under;$listed"
        echo "   left whole, peak alone above:$others"
    fi
    if [ $kind = group ]; then rmdir "$group"; fi
done
group=""
