#!/usr/bin/env bash
# Memory a file really takes against what its road reserves. For PNG pictures
# of each colour type at three sizes (from gnome-backgrounds' adwaita-l.webp,
# made noisy the way photographs are, and xfdesktop's xfce-stripes.png
# reduced to 64 colours), an animation of ten 800x600 frames, a JPEG
# photograph at two sizes and a JPEG wallpaper at 5120x2880 (progressive
# 4:4:4 and baseline 4:2:0): the peak resident memory (VmHWM, by GNU time)
# of `quarn OPTION -process=P file` less that of a run over a tiny file,
# beside the road's estimate (bench_memory_need): with -process=1 the file
# runs on its own thread; with -process=4 one file has a team of up to three
# further threads, and the estimate counts each of them. "start MB" is what
# a road reserves at first where it grows later (the JPEG road's lossy plans
# grow before a transcode). How the estimate's
# figures were fitted, and over which pictures: bench/memory_estimate.md.
# Usage: bench/memory_peaks.sh [build folder]   (default: build)
set -eu
build=$(cd "${1:-build}" && pwd)
quarn=$build/core/driver/quarn
need=$build/bench/bench_memory_need
for tool in "$quarn" "$need" /usr/bin/time dwebp convert cjpeg ffmpeg; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA="$work"
cd "$work"

dwebp -quiet /usr/share/backgrounds/gnome/adwaita-l.webp -o base.png
for s in 1000 2000 3000; do
    convert base.png -resize ${s}x${s}^ -gravity center -extent ${s}x${s} -attenuate 0.4 +noise Gaussian \
        -depth 8 PNG24:rgb$s.png
    convert rgb$s.png -alpha set -channel A -fx "i/w" PNG32:rgba$s.png
    convert rgb$s.png -colorspace gray -depth 8 -define png:color-type=0 gray$s.png
    convert /usr/share/backgrounds/xfce/xfce-stripes.png -resize ${s}x${s}! -colors 64 PNG8:palette$s.png
done
for i in 0 1 2 3 4 5 6 7 8 9; do
    convert base.png -crop 800x600+$((i * 60))+$((i * 40)) +repage -depth 8 PNG24:frame$i.png
done
ffmpeg -hide_banner -loglevel error -y -framerate 5 -i frame%d.png -plays 0 -f apng anim.apng
mv anim.apng animation10x800x600.png
for s in 2000x1500 4000x3000; do
    convert base.png -resize $s! -depth 8 ppm:- | cjpeg -quality 95 -outfile photo$s.jpg
done
# Wallpaper size, progressive 4:4:4 (the decoder buffers every coefficient)
# and baseline 4:2:0.
convert base.png -resize 5120x2880! -depth 8 ppm:wall.ppm
cjpeg -quality 92 -progressive -sample 1x1 -outfile wall5120x2880p444.jpg wall.ppm
cjpeg -quality 92 -outfile wall5120x2880.jpg wall.ppm
rm wall.ppm
convert -size 40x40 xc:red tiny.png

peak_kb() {  # options... file
    /usr/bin/time -f "%M" -o peak.txt "$quarn" "$@" >/dev/null 2>&1 || true
    tail -1 peak.txt
}
cp tiny.png run.png
base=$(peak_kb -process=1 run.png)
echo "program's own peak: $((base / 1024)) MB (taken off every peak below)"
printf "%-26s %-10s %-14s %3s %10s %10s %10s %7s\n" picture size option team "peak MB" "start MB" "est. MB" est/peak
run() {  # file option
    local f=$1 opt=$2 ext=${1##*.} o
    o=$opt
    [ "$o" = default ] && o=""
    read -r alone per most < <("$need" $o "$f")
    local start=$((alone / 1048576))
    [ "$most" -gt "$alone" ] && alone=$most
    for p in 1 4; do
        cp "$f" run.$ext
        local kb team est
        kb=$(peak_kb $o -process=$p run.$ext)
        team=0
        [ $p = 4 ] && [ "$per" != 0 ] && team=3
        est=$(( (alone + team * per) / 1048576 ))
        local mb=$(( (kb - base) / 1024 ))
        printf "%-26s %-10s %-14s %3s %10s %10s %10s %7s\n" "$f" "$(stat -c %s "$f")" "$opt" "$team" "$mb" "$start" "$est" \
            "$(awk -v e=$est -v m=$mb 'BEGIN { if (m > 0) printf "%.2f", e / m; else printf "-" }')"
    done
    rm -f run.$ext
}
for kind in rgb rgba gray palette; do
    for s in 1000 2000 3000; do
        for opt in -png-s0 -lossless default; do run $kind$s.png $opt; done
    done
done
for opt in -png-s0 -lossless default; do run animation10x800x600.png $opt; done
for s in 2000x1500 4000x3000; do
    for opt in -lossless default -resize=1024; do run photo$s.jpg $opt; done
done
for f in wall5120x2880p444.jpg wall5120x2880.jpg; do
    for opt in -lossless default -q=80 -resize=800; do run $f $opt; done
done
