#!/usr/bin/env bash
# The whole program on real PNGs from Debian packages: quarn in its default
# (automatic) mode, and -lossless at efforts 0-4 and at the default effort,
# beside optipng -o2 and -o7, each on its own copy of the folder. Prints total
# bytes, wall and CPU time, then each file's size in the default mode beside
# -lossless, marking a default result larger than the lossless one.
#
#   bench/png_road.sh [path to quarn]     (default: build/core/driver/quarn)
#
# Pictures: gnome-backgrounds wallpapers (WebP, decoded by dwebp and scaled to
# 1920 pixels by ImageMagick so that optipng -o7 ends in minutes),
# desktop-base and xfdesktop4-data wallpapers, documentation screenshots and
# Adwaita icons. optipng runs one process per file on all cores, as quarn
# runs one worker per core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quarn=${1:-$root/build/core/driver/quarn}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src"

for f in wood-d adwaita-d; do
    dwebp -quiet "/usr/share/backgrounds/gnome/$f.webp" -o "$work/$f.png"
    convert "$work/$f.png" -resize 1920x1920 "$src/wallpaper-$f.png"
done
pick() {  # copies existing files, flattening their path into the name
    for p in "$@"; do
        [ -f "$p" ] && cp "$p" "$src/$(echo "${p#/usr/share/}" | tr / -)"
    done
    return 0
}
pick /usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png \
     /usr/share/desktop-base/emerald-theme/grub/grub-16x9.png \
     /usr/share/desktop-base/joy-theme/grub/grub-16x9.png \
     /usr/share/desktop-base/spacefun-theme/grub/grub-16x9.png \
     /usr/share/backgrounds/xfce/xfce-stripes.png \
     /usr/share/backgrounds/xfce/xfce-verticals.png \
     /usr/share/doc/valgrind/html/images/kcachegrind_xtree.png \
     /usr/share/doc/valgrind/html/images/dh-tree.png \
     /usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png \
     /usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png \
     /usr/share/doc/nodejs/contributing/doc_img/youtube-stream-analytics.png \
     /usr/share/doc/python3-pip/html/topics/deps.png
# shellcheck disable=SC2046
pick $(find /usr/share/icons/Adwaita/256x256 -name '*.png' | sort) \
     $(find /usr/share/icons/Adwaita/512x512 -name '*.png' | sort | head -4) \
     $(find /usr/share/icons/Adwaita/48x48 -name '*.png' | sort | head -6) \
     $(find /usr/share/icons/Adwaita/16x16 -name '*.png' | sort | head -6)

count=$(ls "$src" | wc -l)
input_bytes=$(cat "$src"/* | wc -c)
printf 'PNG road: %d files, %d bytes, %d cores\n\n' "$count" "$input_bytes" "$jobs"
printf '%-24s %12s %9s %9s %9s\n' "tool" "total bytes" "of input" "wall s" "CPU s"

declare -A total wall cpu size
run() {  # name, shell command; the command finds its copy of the folder in $0
    local name=$1 dir=$work/run
    rm -rf "$dir"
    cp -r "$src" "$dir"
    local t f
    /usr/bin/time -o "$work/time" -f '%e %U %S' bash -c "$2" "$dir" >/dev/null 2>&1 || true
    t=$(tail -1 "$work/time")
    total[$name]=$(cat "$dir"/* | wc -c)
    for f in "$dir"/*; do size[$name/${f##*/}]=$(stat -c %s "$f"); done
    wall[$name]=$(echo "$t" | awk '{print $1}')
    cpu[$name]=$(echo "$t" | awk '{printf "%.2f", $2 + $3}')
    printf '%-24s %12d %8.2f%% %9s %9s\n' "$name" "${total[$name]}" \
        "$(echo "${total[$name]} $input_bytes" | awk '{print 100 * $1 / $2}')" "${wall[$name]}" "${cpu[$name]}"
    rm -rf "$dir"
}

run "quarn (default mode)" "'$quarn' \"\$0\" || true"
for level in 0 1 2 3 4; do
    run "quarn -lossless -png-s$level" "'$quarn' -lossless -png-s$level \"\$0\" || true"
done
run "quarn -lossless" "'$quarn' -lossless \"\$0\" || true"
for level in 2 7; do
    run "optipng -o$level" "find \"\$0\" -name '*.png' -print0 | xargs -0 -n1 -P$jobs optipng -quiet -o$level"
done

echo
d=${total["quarn -lossless"]}
o7=${total["optipng -o7"]}
printf 'default effort vs optipng -o7: %+.2f%% bytes, wall %s s vs %s s\n' \
    "$(echo "$d $o7" | awk '{print 100 * ($1 - $2) / $2}')" "${wall["quarn -lossless"]}" "${wall["optipng -o7"]}"
s0=${total["quarn -lossless -png-s0"]}
o2=${total["optipng -o2"]}
printf -- '-png-s0 vs optipng -o2: %+.2f%% bytes, CPU %s s vs %s s\n' \
    "$(echo "$s0 $o2" | awk '{print 100 * ($1 - $2) / $2}')" "${cpu["quarn -lossless -png-s0"]}" "${cpu["optipng -o2"]}"

echo
printf '%-64s %10s %10s %10s\n' "file" "input" "default" "-lossless"
larger=0
for f in "$src"/*; do
    n=${f##*/}
    a=${size["quarn (default mode)/$n"]}
    l=${size["quarn -lossless/$n"]}
    mark=""
    if [ "$a" -gt "$l" ]; then
        mark="  default larger"
        larger=$((larger + 1))
    fi
    printf '%-64s %10d %10d %10d%s\n' "$n" "$(stat -c %s "$f")" "$a" "$l" "$mark"
done
printf 'default mode larger than -lossless: %d of %d files\n' "$larger" "$count"
