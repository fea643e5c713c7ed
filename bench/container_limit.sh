#!/usr/bin/env bash
# Runs quarn in a memory control group of 500 MB (cgroup v1 or v2; needs
# root), as in a container, over three folders: (a) -png-s0 over three small
# pictures, a 5640x3172 JPEG and 8000x8000 gray, 8000x8000 RGB and
# 16383x16383 RGB PNG files; (b) -lossless over the small pictures, a
# 3000x3000 noisy RGB PNG and a 16383x16383 black RGBA PNG; (c) the 8000x8000
# gray PNG alone at the default effort. Photographs come from
# gnome-backgrounds' adwaita-l.webp; the largest pictures are written row by
# row by python's zlib. Prints the exit code (137: killed by the kernel), the
# group's peak and, per file, whether it was rewritten or left whole.
# Usage: bench/container_limit.sh [path to quarn] [limit in MB, default 500]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
quarn=$(readlink -f "${1:-$root/build/core/driver/quarn}")
limit_mb=${2:-500}
for tool in "$quarn" dwebp convert cjpeg python3; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "needs root for a control group" >&2; exit 1; }
cache=${BENCH_CACHE:-$root/build/bench-cache}/container
mkdir -p "$cache"
work=$(mktemp -d)
group=""
cleanup() {
    [ -n "$group" ] && rmdir "$group" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export LOCALAPPDATA="$work"

# A PNG of w x h pixels written a row at a time: a gradient with a little
# noise (RGB or gray), or black (RGBA).
big_png() {
    python3 - "$@" <<'PY'
import random, struct, sys, zlib
w, h, kind, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
ch = {"gray": 1, "rgb": 3, "black": 4}[kind]
ctype = {1: 0, 3: 2, 4: 6}[ch]
def chunk(f, t, d):
    f.write(struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(d, zlib.crc32(t)) & 0xffffffff))
rnd = random.Random(7)
# One long row of a gradient with noise; each row is a slice of it at another
# offset, so the picture is not one repeated row.
span = w * ch + 8192
pattern = bytes((((i // ch) * 255 // w) // 2 + (i % ch) * 60 + rnd.randrange(0, 6)) & 255 for i in range(span))
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    chunk(f, b"IHDR", struct.pack(">IIBBBBB", w, h, 8, ctype, 0, 0, 0))
    z = zlib.compressobj(1)
    black = bytes(w * 4)
    for y in range(h):
        if kind == "black":
            row = black
        else:
            o = (y * 131) % 8192
            row = pattern[o:o + w * ch]
        data = z.compress(b"\x00" + row)
        if data:
            chunk(f, b"IDAT", data)
    chunk(f, b"IDAT", z.flush())
    chunk(f, b"IEND", b"")
PY
}

make_once() {  # name command...
    local name=$1
    shift
    [ -s "$cache/$name" ] && return
    "$@" "$cache/$name.tmp" && mv "$cache/$name.tmp" "$cache/$name"
}
photo() { dwebp -quiet /usr/share/backgrounds/gnome/adwaita-l.webp -o "$cache/base.png"; }
[ -s "$cache/base.png" ] || photo
small() { convert "$cache/base.png" -resize "$1" -depth 8 PNG24:"$2"; }
make_once small1.png small 320x240!
make_once small2.png small 640x400!
make_once small3.png small 200x200!
jpeg() { convert "$cache/base.png" -resize 5640x3172! -depth 8 ppm:- | cjpeg -quality 95 -outfile "$1"; }
noisy() { convert "$cache/base.png" -resize 3000x3000! -attenuate 0.6 +noise Gaussian -depth 8 PNG24:"$1"; }
make_once photo5640x3172.jpg jpeg
make_once noisy3000.png noisy
make_once gray8000.png big_png 8000 8000 gray
make_once rgb8000.png big_png 8000 8000 rgb
make_once rgb16383.png big_png 16383 16383 rgb
make_once black16383.png big_png 16383 16383 black

# A group of our own, in whichever hierarchy the machine has.
if [ -d /sys/fs/cgroup/memory ]; then
    group=/sys/fs/cgroup/memory/quarn-bench-$$
    mkdir "$group"
    echo $((limit_mb * 1024 * 1024)) >"$group/memory.limit_in_bytes"
    echo $((limit_mb * 1024 * 1024)) >"$group/memory.memsw.limit_in_bytes" 2>/dev/null || true
    peak_file=memory.max_usage_in_bytes
else
    group=/sys/fs/cgroup/quarn-bench-$$
    mkdir "$group"
    echo $((limit_mb * 1024 * 1024)) >"$group/memory.max"
    echo 0 >"$group/memory.swap.max" 2>/dev/null || true
    peak_file=memory.peak
fi

scenario() {  # label option files...
    local label=$1 opt=$2
    shift 2
    rm -rf "$work/in"
    mkdir "$work/in"
    for f in "$@"; do cp "$cache/$f" "$work/in/"; done
    [ -w "$group/memory.max_usage_in_bytes" ] && echo 0 >"$group/memory.max_usage_in_bytes" 2>/dev/null
    local start end rc
    start=$(date +%s.%N)
    set +e
    sh -c 'echo $$ >"$1/cgroup.procs"; shift; exec "$@"' sh "$group" "$quarn" $opt "$work/in" >/dev/null 2>"$work/err"
    rc=$?
    set -e
    end=$(date +%s.%N)
    printf "== %s: quarn %s, %d MB group: exit %d after %.1f s, group peak %s MB%s\n" "$label" "$opt" "$limit_mb" $rc \
        "$(echo "$end - $start" | bc)" "$(( $(cat "$group/$peak_file" 2>/dev/null || echo 0) / 1048576 ))" \
        "$([ $rc = 137 ] && echo ' (killed)')"
    for f in "$@"; do
        if cmp -s "$cache/$f" "$work/in/$f"; then state="left whole"; else state="done: $(stat -c %s "$work/in/$f") bytes"; fi
        printf "   %-22s %12s bytes  %s\n" "$f" "$(stat -c %s "$cache/$f")" "$state"
    done
}
scenario a -png-s0 small1.png small2.png small3.png photo5640x3172.jpg gray8000.png rgb8000.png rgb16383.png
scenario b -lossless small1.png small2.png small3.png noisy3000.png black16383.png
scenario c "" gray8000.png
