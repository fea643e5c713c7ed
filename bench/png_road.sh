#!/usr/bin/env bash
# The whole program on real PNGs from Debian packages: quarn in its default
# (automatic) mode, and -lossless at efforts 0-4 and at the default effort,
# beside optipng -o2 and -o7, each on its own copy of the folder. Prints total
# bytes, wall and CPU time, then each file's size in the default mode beside
# -lossless, marking a default result larger than the lossless one, and the
# pixels a second default run over the first run's output changed (counted by
# bench_changed_pixels, which decodes with libpng; a later run must keep them).
#
#   bench/png_road.sh [path to quarn] [path to bench_changed_pixels]
#   (defaults: build/core/driver/quarn, build/bench/bench_changed_pixels)
#
# Then the same for a -resize=800 pass and a -q=70 pass: their bytes, and the
# pixels a second run with the same options changed.
#
# Pictures: gnome-backgrounds wallpapers (WebP, decoded by dwebp and scaled to
# 1920 pixels by ImageMagick so that optipng -o7 ends in minutes),
# desktop-base and xfdesktop4-data wallpapers, photographs (the JPEG login
# previews of desktop-base and xfdesktop4-data wallpapers, scaled to 768
# pixels), documentation screenshots, Adwaita icons and clip art (logos,
# icons and diagrams of desktop-base, the Debian pixmaps, plymouth themes and
# gnupg's documentation, most of which the default mode writes as palettes). optipng runs one
# process per file on all cores, as quarn runs one worker per core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quarn=${1:-$root/build/core/driver/quarn}
changed_pixels=${2:-$root/build/bench/bench_changed_pixels}
jobs=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
src=$work/src
mkdir -p "$src"

for f in wood-d adwaita-d; do
    dwebp -quiet "/usr/share/backgrounds/gnome/$f.webp" -o "$work/$f.png"
    convert "$work/$f.png" -resize 1920x1920 "$src/wallpaper-$f.png"
done
for p in /usr/share/desktop-base/*-theme/login/sddm-preview.jpg /usr/share/backgrounds/xfce/xfce-*.jpg; do
    if [ -f "$p" ]; then
        convert "$p" -resize 768x768 "$src/photo-$(echo "${p#/usr/share/}" | tr / - | sed 's/\.jpg$//').png"
    fi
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
     /usr/share/doc/python3-pip/html/topics/deps.png \
     /usr/share/desktop-base/debian-logos/logo-256.png \
     /usr/share/desktop-base/debian-logos/logo-text-version-256.png \
     /usr/share/pixmaps/debian-logo.png \
     /usr/share/pixmaps/debian-security.png \
     /usr/share/pixmaps/xfce4_xicon.png \
     /usr/share/plymouth/themes/spacefun/logo.png \
     /usr/share/plymouth/themes/spacefun/earth0.png \
     /usr/share/plymouth/themes/lines/logo.png \
     /usr/share/info/gnupg-module-overview.png \
     /usr/share/icons/hicolor/256x256/apps/display-im6.q16.png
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
run() {  # name, shell command[, source folder[, folder to keep the result in]]
    # The command finds its copy of the folder in $0.
    local name=$1 dir=$work/run from=${3:-$src} keep=${4:-}
    rm -rf "$dir"
    cp -r "$from" "$dir"
    local t f
    /usr/bin/time -o "$work/time" -f '%e %U %S' bash -c "$2" "$dir" >/dev/null 2>&1 || true
    t=$(tail -1 "$work/time")
    total[$name]=$(cat "$dir"/* | wc -c)
    for f in "$dir"/*; do size[$name/${f##*/}]=$(stat -c %s "$f"); done
    wall[$name]=$(echo "$t" | awk '{print $1}')
    cpu[$name]=$(echo "$t" | awk '{printf "%.2f", $2 + $3}')
    printf '%-24s %12d %8.2f%% %9s %9s\n' "$name" "${total[$name]}" \
        "$(echo "${total[$name]} $input_bytes" | awk '{print 100 * $1 / $2}')" "${wall[$name]}" "${cpu[$name]}"
    if [ -n "$keep" ]; then rm -rf "$keep"; mv "$dir" "$keep"; fi
    rm -rf "$dir"
}

run "quarn (default mode)" "'$quarn' \"\$0\" || true" "$src" "$work/first"
run "quarn (default, 2nd run)" "'$quarn' \"\$0\" || true" "$work/first" "$work/second"
run "quarn -resize=800" "'$quarn' -resize=800 \"\$0\" || true" "$src" "$work/resized"
run "quarn -resize=800, 2nd run" "'$quarn' -resize=800 \"\$0\" || true" "$work/resized" "$work/resized2"
run "quarn -q=70" "'$quarn' -q=70 \"\$0\" || true" "$src" "$work/q70"
run "quarn -q=70, 2nd run" "'$quarn' -q=70 \"\$0\" || true" "$work/q70" "$work/q70second"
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
printf '%-64s %10s %10s %10s %10s %12s %10s %12s %10s %12s\n' "file" "input" "default" "-lossless" "2nd run" \
    "2nd changed" "resize" "2nd changed" "-q=70" "2nd changed"
larger=0
changed_files=0
resize_changed=0
q70_changed=0
for f in "$src"/*; do
    n=${f##*/}
    a=${size["quarn (default mode)/$n"]}
    l=${size["quarn -lossless/$n"]}
    mark=""
    if [ "$a" -gt "$l" ]; then
        mark="  default larger"
        larger=$((larger + 1))
    fi
    c=$("$changed_pixels" "$work/first/$n" "$work/second/$n")
    [ "$c" = 0 ] || changed_files=$((changed_files + 1))
    cr=$("$changed_pixels" "$work/resized/$n" "$work/resized2/$n")
    [ "$cr" = 0 ] || resize_changed=$((resize_changed + 1))
    cq=$("$changed_pixels" "$work/q70/$n" "$work/q70second/$n")
    [ "$cq" = 0 ] || q70_changed=$((q70_changed + 1))
    printf '%-64s %10d %10d %10d %10d %12s %10d %12s %10d %12s%s\n' "$n" "$(stat -c %s "$f")" "$a" "$l" \
        "${size["quarn (default, 2nd run)/$n"]}" "$c" "${size["quarn -resize=800/$n"]}" "$cr" \
        "${size["quarn -q=70/$n"]}" "$cq" "$mark"
done
printf 'default mode larger than -lossless: %d of %d files\n' "$larger" "$count"
printf 'second default run changed pixels: %d of %d files\n' "$changed_files" "$count"
printf 'second -resize=800 run changed pixels: %d of %d files\n' "$resize_changed" "$count"
printf 'second -q=70 run changed pixels: %d of %d files\n' "$q70_changed" "$count"
