#!/bin/sh
# Lossy JPEG road against jpegoptim on photographs from Debian packages:
# gnome-backgrounds WebP decoded with dwebp and saved by cjpeg at quality 95
# (the way cameras write them), the same pictures at half size saved at
# quality 90 and 92, 4:2:0 and 4:4:4 (the qualities of most web pictures,
# wallpapers and many cameras), and the JPEG files of desktop-base and
# xfdesktop4-data as they are. A second row set holds high-quality
# photographs: the same wallpapers at 3000 pixels across, quality 95, 4:2:0,
# with and without a restart marker after every MCU (as cameras write them).
# For the default target (90) and -jpg-s2, for -q=80 and -q=80 -jpg-s2, for
# -q=70 and for -lossless -jpg-s2: bytes saved,
# CPU seconds per megapixel and the PSNR of each output against its source,
# beside jpegoptim --max=90, --max=80 or lossless (--strip-all) on copies in the same
# run; then quarn once more over its own output with the same options: the
# bytes of that second run and the pixels it changed (a sound second run
# changes none). Per pass it also counts the results larger than the same
# file's -lossless result (a lossy result should never be).
# Given a second binary (an earlier build), quarn's CPU is measured beside
# it: user + system of the whole process with -process=1, pinned to core
# $CORE (default 7), three rounds alternating the two, medians; the column
# "xbefore" is quarn's median over the earlier build's.
# Usage: bench/jpeg_lossy.sh [build folder or quarn binary] [earlier quarn binary]
set -eu
build=${1:-build}
if [ -f "$build" ]; then quarn=$(cd "$(dirname "$build")" && pwd)/$(basename "$build")
else quarn=$(cd "$build" && pwd)/core/driver/quarn; fi
[ -x "$quarn" ] || { echo "no $quarn: build the quarn target first" >&2; exit 1; }
before=${2:-}
if [ -n "$before" ]; then
    before=$(cd "$(dirname "$before")" && pwd)/$(basename "$before")
    [ -x "$before" ] || { echo "no $before" >&2; exit 1; }
fi
core=${CORE:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA="$work"
mkdir -p "$work/src" "$work/photo"

for name in adwaita-l licorice-d pixels-d wood-l grid-d truchet-d; do
    f=/usr/share/backgrounds/gnome/$name.webp
    [ -f "$f" ] || continue
    dwebp -quiet -ppm "$f" -o "$work/$name.ppm"
    cjpeg -quality 95 -outfile "$work/src/$name.jpg" "$work/$name.ppm"
    case $name in
    adwaita-l | licorice-d | pixels-d | wood-l)
        convert "$work/$name.ppm" -resize 50% "$work/half.ppm"
        for q in 90 92; do
            cjpeg -quality $q -outfile "$work/src/$name-q$q-420.jpg" "$work/half.ppm"
            cjpeg -quality $q -sample 1x1 -outfile "$work/src/$name-q$q-444.jpg" "$work/half.ppm"
        done
        rm -f "$work/half.ppm"
        ;;
    esac
    convert "$work/$name.ppm" -resize 3000x "$work/photo.ppm"
    cjpeg -quality 95 -outfile "$work/photo/$name-3000-q95.jpg" "$work/photo.ppm"
    cjpeg -quality 95 -restart 1B -outfile "$work/photo/$name-3000-q95-rst.jpg" "$work/photo.ppm"
    rm -f "$work/$name.ppm" "$work/photo.ppm"
done
# Wallpaper previews as web pages store them: IJG quality 70, 4:2:0, and
# with a restart marker after every MCU at 4:2:0 and 4:4:4.
for name in adwaita-l licorice-d pixels-d wood-l; do
    f=/usr/share/backgrounds/gnome/$name.webp
    [ -f "$f" ] || continue
    dwebp -quiet -ppm "$f" -o "$work/$name.ppm"
    convert "$work/$name.ppm" -resize '400x250!' "$work/small.ppm"
    cjpeg -quality 70 -outfile "$work/src/$name-400-q70.jpg" "$work/small.ppm"
    cjpeg -quality 70 -restart 1B -outfile "$work/src/$name-400-q70-rst.jpg" "$work/small.ppm"
    cjpeg -quality 70 -sample 1x1 -restart 1B -outfile "$work/src/$name-400-q70-444-rst.jpg" "$work/small.ppm"
    rm -f "$work/$name.ppm" "$work/small.ppm"
done
for f in /usr/share/desktop-base/*/login/sddm-preview.jpg /usr/share/backgrounds/xfce/*.jpg; do
    [ -f "$f" ] && [ ! -L "$(dirname "$(dirname "$f")")" ] || continue
    case $f in
    */login/*) theme=desktop-base-$(basename "$(dirname "$(dirname "$f")")") ;;
    *) theme=$(basename "$f" .jpg) ;;
    esac
    # Themes that share one picture count once.
    sum=$(md5sum < "$f" | cut -c1-32)
    grep -q "$sum" "$work/sums" 2>/dev/null && continue
    echo "$sum" >> "$work/sums"
    cp "$f" "$work/src/$theme.jpg"
done

# CPU seconds (user + system) of a command, to the microsecond (a small
# picture takes less than the hundredth of a second time(1) shows).
cpu() {
    python3 -c 'import os, sys
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1)
    os.dup2(fd, 2)
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
usage = os.wait4(pid, 0)[2]
print("%.4f" % (usage.ru_utime + usage.ru_stime))' "$@"
}
psnr() {
    djpeg -ppm -outfile "$work/a.ppm" "$1"
    djpeg -ppm -outfile "$work/b.ppm" "$2"
    compare -metric PSNR "$work/a.ppm" "$work/b.ppm" null: 2>&1 | awk '{print ($1 == "inf") ? 99 : $1}'
}
changed_pixels() {
    djpeg -ppm -outfile "$work/a.ppm" "$1"
    djpeg -ppm -outfile "$work/b.ppm" "$2"
    compare -metric AE "$work/a.ppm" "$work/b.ppm" null: 2>&1 | awk '{print $1 + 0}'
}
# Median of three numbers.
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
# quarn's CPU seconds on a copy of $1 (left in $2) with options $3, pinned,
# one file at a time: the median of three rounds, each beside a run of the
# earlier build when there is one (its median in $work/before_cpu).
quarn_cpu() {
    if [ -z "$before" ]; then
        cp "$1" "$2"
        cpu taskset -c "$core" "$quarn" -process=1 $3 "$2"
        return
    fi
    a=""; b=""
    for round in 1 2 3; do
        cp "$1" "$2"
        a="$a $(cpu taskset -c "$core" "$quarn" -process=1 $3 "$2")"
        cp "$1" "$work/b.jpg"
        b="$b $(cpu taskset -c "$core" "$before" -process=1 $3 "$work/b.jpg")"
    done
    median $b > "$work/before_cpu"
    median $a
}
size() { stat -c %s "$1"; }
f() { echo "$1" | bc -l; }

# target quality : quarn options (the last pass shows effort 2: optimised
# Huffman tables and trellis quantisation, then a progressive transcode)
# Each file's -lossless result, the size no lossy result should exceed.
mkdir -p "$work/lossless"
for src in "$work"/src/*.jpg "$work"/photo/*.jpg; do
    cp "$src" "$work/lossless/"
    "$quarn" -lossless "$work/lossless/$(basename "$src")" || true
done
for set in "folder:src" "photographs (quality 95, 3000 pixels):photo"; do
  label=${set%%:*}; dir=$work/${set#*:}
  echo "#### $label"
  printf '%-22s %5s %9s | %9s %6s %6s %7s %6s | %9s %8s | %9s %6s %6s %6s\n' \
      picture MP bytes quarn saved cpu/MP xbefore PSNR run2 changed jpegoptim saved cpu/MP PSNR
  for run in "90:" "90:-jpg-s2" "80:-q=80" "80:-q=80 -jpg-s2" "70:-q=70" "lossless:-lossless -jpg-s2"; do
    pass=${run%%:*}; qopt=${run#*:}
    jmax="--max=$pass"
    [ "$pass" = lossless ] && jmax=""
    echo "== quarn ${qopt:-(default)} beside jpegoptim $jmax --strip-all"
    t_in=0; tq=0; tq2=0; tj=0; q_cpu=0; j_cpu=0; t_mp=0; sq_psnr=0; sj_psnr=0; n=0; moved=0; larger=0
    b_cpu=0; rq_cpu=0; rb_cpu=0
    # PSNR summed over the files whose pixels both tools changed (an
    # unchanged picture reads as 99 dB)
    bq_psnr=0; bj_psnr=0; both=0
    for src in "$dir"/*.jpg; do
        name=$(basename "$src" .jpg)
        mp=$(identify -format '%[fx:w*h/1000000]' "$src")
        in=$(size "$src")
        qc=$(quarn_cpu "$src" "$work/q.jpg" "$qopt")
        xb=-
        if [ -n "$before" ]; then
            bc=$(cat "$work/before_cpu")
            xb=$(f "$qc / $bc" | cut -c1-5)
            b_cpu=$(f "$b_cpu + $bc")
            case $name in *-rst*) rq_cpu=$(f "$rq_cpu + $qc"); rb_cpu=$(f "$rb_cpu + $bc") ;; esac
        fi
        cp "$src" "$work/j.jpg"
        jc=$(cpu jpegoptim -q --strip-all $jmax "$work/j.jpg")
        cp "$work/q.jpg" "$work/q2.jpg"
        cpu "$quarn" $qopt "$work/q2.jpg" >/dev/null
        qo=$(size "$work/q.jpg"); q2=$(size "$work/q2.jpg"); jo=$(size "$work/j.jpg")
        qp=$(psnr "$src" "$work/q.jpg"); jp=$(psnr "$src" "$work/j.jpg")
        ch=$(changed_pixels "$work/q.jpg" "$work/q2.jpg")
        printf '%-22s %5.2f %9d | %9d %5.1f%% %6.3f %7s %6.2f | %9d %8d | %9d %5.1f%% %6.3f %6.2f\n' \
            "$name" "$mp" "$in" "$qo" "$(f "100 * ($in - $qo) / $in")" "$(f "$qc / $mp")" "$xb" "$qp" \
            "$q2" "$ch" "$jo" "$(f "100 * ($in - $jo) / $in")" "$(f "$jc / $mp")" "$jp"
        t_in=$((t_in + in)); tq=$((tq + qo)); tq2=$((tq2 + q2)); tj=$((tj + jo))
        [ "$ch" -gt 0 ] && moved=$((moved + 1))
        [ "$qo" -gt "$(size "$work/lossless/$name.jpg")" ] && larger=$((larger + 1))
        q_cpu=$(f "$q_cpu + $qc"); j_cpu=$(f "$j_cpu + $jc"); t_mp=$(f "$t_mp + $mp")
        sq_psnr=$(f "$sq_psnr + $qp"); sj_psnr=$(f "$sj_psnr + $jp")
        if [ "$(f "$qp < 99 && $jp < 99")" -eq 1 ]; then
            bq_psnr=$(f "$bq_psnr + $qp"); bj_psnr=$(f "$bj_psnr + $jp"); both=$((both + 1))
        fi
        n=$((n + 1))
    done
    [ "$n" -gt 0 ] || continue
    xb=-
    [ -n "$before" ] && xb=$(f "$q_cpu / $b_cpu" | cut -c1-5)
    printf '%-22s %5.1f %9d | %9d %5.1f%% %6.3f %7s %6.2f | %9d %5d/%-2d | %9d %5.1f%% %6.3f %6.2f\n' \
        "TOTAL (cpu/MP, mean)" "$t_mp" "$t_in" "$tq" "$(f "100 * ($t_in - $tq) / $t_in")" \
        "$(f "$q_cpu / $t_mp")" "$xb" "$(f "$sq_psnr / $n")" "$tq2" "$moved" "$n" "$tj" \
        "$(f "100 * ($t_in - $tj) / $t_in")" "$(f "$j_cpu / $t_mp")" "$(f "$sj_psnr / $n")"
    echo "folder saved: quarn $((t_in - tq)) bytes (mean PSNR $(f "$sq_psnr / $n" | cut -c1-5)), jpegoptim $((t_in - tj)) bytes (mean PSNR $(f "$sj_psnr / $n" | cut -c1-5)); ratio $(f "($t_in - $tq) / ($t_in - $tj)" | cut -c1-5)x"
    [ "$both" -gt 0 ] && echo "mean PSNR on the $both files both changed: quarn $(f "$bq_psnr / $both" | cut -c1-5), jpegoptim $(f "$bj_psnr / $both" | cut -c1-5)"
    echo "second run: $moved of $n files changed pixels, bytes $tq -> $tq2; CPU per megapixel quarn/jpegoptim $(f "$q_cpu / $j_cpu" | cut -c1-5)x"
    if [ -n "$before" ]; then
        rx=-
        [ "$(f "$rb_cpu > 0")" -eq 1 ] && rx=$(f "$rq_cpu / $rb_cpu" | cut -c1-5)
        echo "CPU quarn/earlier build: $xb (files cut by restart markers: $rx)"
    fi
    echo "larger than the file's -lossless result: $larger of $n"
  done
done
