#!/bin/sh
# Lossy JPEG road against jpegoptim on photographs from Debian packages
# (gnome-backgrounds WebP decoded with dwebp and saved by cjpeg at quality 95,
# the way cameras write them; desktop-base's own JPEG files as they are).
# For the default target (90) and for -q=80: bytes saved, time per megapixel
# and the PSNR of each output against its source, beside jpegoptim --max=90
# and --max=80 (--strip-all) on copies in the same run.
# Usage: bench/jpeg_lossy.sh [build folder]   (default: build)
set -eu
build=${1:-build}
quarn=$(cd "$build" && pwd)/core/driver/quarn
[ -x "$quarn" ] || { echo "no $quarn: build the quarn target first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA="$work"
mkdir -p "$work/src"

for name in adwaita-l licorice-d pixels-d wood-l grid-d truchet-d; do
    f=/usr/share/backgrounds/gnome/$name.webp
    [ -f "$f" ] || continue
    dwebp -quiet -ppm "$f" -o "$work/$name.ppm"
    cjpeg -quality 95 -outfile "$work/src/$name.jpg" "$work/$name.ppm"
    rm -f "$work/$name.ppm"
done
for f in /usr/share/desktop-base/*/login/sddm-preview.jpg; do
    [ -f "$f" ] && [ ! -L "$(dirname "$(dirname "$f")")" ] || continue
    theme=$(basename "$(dirname "$(dirname "$f")")")
    # Themes that share one picture count once.
    sum=$(md5sum < "$f" | cut -c1-32)
    grep -q "$sum" "$work/sums" 2>/dev/null && continue
    echo "$sum" >> "$work/sums"
    cp "$f" "$work/src/desktop-base-$theme.jpg"
done

now() { date +%s.%N; }
psnr() {
    djpeg -ppm -outfile "$work/a.ppm" "$1"
    djpeg -ppm -outfile "$work/b.ppm" "$2"
    compare -metric PSNR "$work/a.ppm" "$work/b.ppm" null: 2>&1 | awk '{print ($1 == "inf") ? 99 : $1}'
}
size() { stat -c %s "$1"; }

printf '%-26s %6s %9s | %-14s %9s %6s %7s %6s | %-16s %9s %6s %7s %6s\n' \
    picture MP bytes tool out saved s/MP PSNR tool out saved s/MP PSNR
# target quality : quarn options (the last pass shows effort 2: optimised
# Huffman tables and trellis quantisation, then a progressive transcode)
for run in "90:" "80:-q=80" "80:-q=80 -jpg-s2"; do
    pass=${run%%:*}; qopt=${run#*:}
    tq_in=0; tq_out=0; tj_out=0; tq_time=0; tj_time=0; sq_psnr=0; sj_psnr=0; n=0
    for src in "$work"/src/*.jpg; do
        name=$(basename "$src" .jpg)
        mp=$(identify -format '%[fx:w*h/1000000]' "$src")
        in=$(size "$src")
        cp "$src" "$work/q.jpg"; cp "$src" "$work/j.jpg"
        t0=$(now); "$quarn" $qopt "$work/q.jpg" || true; t1=$(now)
        jpegoptim -q --strip-all --max="$pass" "$work/j.jpg" >/dev/null || true; t2=$(now)
        qo=$(size "$work/q.jpg"); jo=$(size "$work/j.jpg")
        qp=$(psnr "$src" "$work/q.jpg"); jp=$(psnr "$src" "$work/j.jpg")
        qt=$(echo "($t1 - $t0) / $mp" | bc -l); jt=$(echo "($t2 - $t1) / $mp" | bc -l)
        label=quarn; [ -n "$qopt" ] && label="quarn $qopt"
        printf '%-26s %6.2f %9d | %-14s %9d %5.1f%% %7.3f %6.2f | %-16s %9d %5.1f%% %7.3f %6.2f\n' \
            "$name" "$mp" "$in" "$label" "$qo" "$(echo "100 * ($in - $qo) / $in" | bc -l)" "$qt" "$qp" \
            "jpegoptim --max=$pass" "$jo" "$(echo "100 * ($in - $jo) / $in" | bc -l)" "$jt" "$jp"
        tq_in=$((tq_in + in)); tq_out=$((tq_out + qo)); tj_out=$((tj_out + jo))
        tq_time=$(echo "$tq_time + $qt" | bc -l); tj_time=$(echo "$tj_time + $jt" | bc -l)
        sq_psnr=$(echo "$sq_psnr + $qp" | bc -l); sj_psnr=$(echo "$sj_psnr + $jp" | bc -l)
        n=$((n + 1))
    done
    [ "$n" -gt 0 ] || continue
    printf '%-26s %6s %9d | %-14s %9d %5.1f%% %7.3f %6.2f | %-16s %9d %5.1f%% %7.3f %6.2f\n' \
        "TOTAL (mean s/MP, PSNR)" "" "$tq_in" "quarn ${qopt:-q90}" "$tq_out" \
        "$(echo "100 * ($tq_in - $tq_out) / $tq_in" | bc -l)" "$(echo "$tq_time / $n" | bc -l)" \
        "$(echo "$sq_psnr / $n" | bc -l)" "jpegoptim $pass" "$tj_out" \
        "$(echo "100 * ($tq_in - $tj_out) / $tq_in" | bc -l)" "$(echo "$tj_time / $n" | bc -l)" \
        "$(echo "$sj_psnr / $n" | bc -l)"
    echo "saved by quarn ${qopt:-(default)} / saved by jpegoptim --max=$pass: $(echo "($tq_in - $tq_out) / ($tq_in - $tj_out)" | bc -l | cut -c1-5)"
done
