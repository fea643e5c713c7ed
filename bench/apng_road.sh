#!/usr/bin/env bash
# APNG road benchmark. Animations are assembled by ffmpeg's APNG muxer from
# frames of real pictures in Debian packages (gnome-backgrounds, the Adwaita
# icon theme, xfdesktop's wallpapers): an opaque photo pan, a gray pan, a
# spinning icon and a walking icon with partial alpha, a few-colour pan, a
# drifting gradient, and clip art (a pan over gnupg's module diagram and a
# spinning Debian logo, written as palettes).
# For each: the input size, then bytes and wall time of `quarn -lossless` at
# efforts 0-4 and at the default effort, and of the default (automatic) mode;
# then the default beside -lossless, and how many pixels (over all frames as
# played) a second default run over the first one's result changes; the same
# second-run count for a -resize=160 pass and a -q=70 pass.
# Usage: bench/apng_road.sh [path to quarn] [path to apng_playback_diff]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quarn=${1:-$root/build/core/driver/quarn}
playback_diff=${2:-$root/build/tests/apng/apng_playback_diff}
for tool in ffmpeg dwebp "$quarn" "$playback_diff"; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA="$work"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
dwebp -quiet /usr/share/backgrounds/gnome/adwaita-l.webp -o "$work/adwaita.png"
ff -i "$work/adwaita.png" -vf scale=960:-1 -frames:v 1 "$work/photo.png"
icons=/usr/share/icons/Adwaita
trash=$icons/256x256/places/user-trash.png
walker=$icons/48x48/status/user-trash-full.png
stripes=/usr/share/backgrounds/xfce/xfce-stripes.png

mkdir -p "$work/in"
ff -loop 1 -i "$work/photo.png" -vf "crop=320:200:x='n*16':y=300,format=rgb24" \
   -frames:v 12 -plays 0 -f apng "$work/in/photo_pan.png"
ff -loop 1 -i "$work/photo.png" -vf "crop=240:160:x=200:y='200+n*8',format=gray" \
   -frames:v 10 -plays 0 -f apng "$work/in/gray_pan.png"
ff -loop 1 -i "$trash" -vf "format=rgba,rotate=a='n*PI/12':c=none:ow=256:oh=256" \
   -frames:v 12 -plays 0 -f apng "$work/in/icon_spin.png"
ff -f lavfi -i "color=c=0x00000000:s=240x64,format=rgba" -loop 1 -i "$walker" \
   -filter_complex "[0][1]overlay=x='n*16':y=8:format=auto,format=rgba" \
   -frames:v 12 -plays 0 -f apng "$work/in/icon_walk.png"
ff -loop 1 -i "$stripes" -filter_complex \
   "scale=640:-1,crop=256:160:x='n*10':y=40,trim=end_frame=12,split[a][b];[a]palettegen=max_colors=16[p];[b][p]paletteuse=dither=none" \
   -plays 0 -pix_fmt pal8 -f apng "$work/in/few_colors.png"
ff -loop 1 -i /usr/share/info/gnupg-module-overview.png -vf "crop=320:200:x='n*24':y=120,format=rgba" \
   -frames:v 10 -plays 0 -f apng "$work/in/clip_pan.png"
ff -loop 1 -i /usr/share/desktop-base/debian-logos/logo-256.png \
   -vf "format=rgba,rotate=a='n*PI/10':c=none:ow=256:oh=256" -frames:v 10 -plays 0 -f apng "$work/in/logo_spin.png"
# A smooth gradient drifting one pixel a frame: far smaller losslessly than
# posterised or quantised.
ff -f lavfi -i "nullsrc=s=64x64:r=10,geq=r='40+2*(X+N)':g='60+2*Y':b='100+X+Y+N',format=rgb24" \
   -frames:v 10 -plays 0 -f apng "$work/in/gradient_drift.png"

# Runs quarn on a copy; prints "bytes seconds".
measure() {
    local input=$1; shift
    cp "$input" "$work/run.png"
    local t0 t1
    t0=$(date +%s.%N)
    "$quarn" "$@" "$work/run.png" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    echo "$(stat -c %s "$work/run.png") $(echo "$t1 - $t0" | bc)"
}

runs=("-lossless -png-s0" "-lossless -png-s1" "-lossless -png-s2" "-lossless -png-s3" "-lossless -png-s4" "-lossless" "")
names=("ll s0" "ll s1" "ll s2" "ll s3" "ll s4" "ll default" "auto default")
printf "%-14s %9s" "animation" "input"
for n in "${names[@]}"; do printf " | %-20s" "$n"; done
printf "\n"
total_in=0; total_default=0; total_auto=0
declare -A ll_size auto_size
for input in "$work"/in/*.png; do
    size=$(stat -c %s "$input")
    printf "%-14s %9d" "$(basename "$input" .png)" "$size"
    total_in=$((total_in + size))
    for i in "${!runs[@]}"; do
        read -r bytes secs < <(measure "$input" ${runs[$i]})
        printf " | %8d %5.1f%% %5.2fs" "$bytes" "$(echo "100 * ($bytes - $size) / $size" | bc -l)" "$secs"
        [ "$i" = 5 ] && { total_default=$((total_default + bytes)); ll_size[$input]=$bytes; }
        [ "$i" = 6 ] && { total_auto=$((total_auto + bytes)); auto_size[$input]=$bytes; }
    done
    printf "\n"
done
printf "total input %d bytes, -lossless at the default effort %d bytes (%.1f%%)\n" "$total_in" "$total_default" \
    "$(echo "100 * ($total_default - $total_in) / $total_in" | bc -l)"
printf "default mode %d bytes (%.1f%%)\n" "$total_auto" "$(echo "100 * ($total_auto - $total_in) / $total_in" | bc -l)"

# The default beside -lossless, and a second default run over the first.
printf "\n%-14s %9s %10s %10s %8s %16s\n" "animation" "input" "-lossless" "default" "default" "2nd run changed"
for input in "$work"/in/*.png; do
    cp "$input" "$work/first.png"
    "$quarn" "$work/first.png" >/dev/null 2>&1 || true
    cp "$work/first.png" "$work/second.png"
    "$quarn" "$work/second.png" >/dev/null 2>&1 || true
    ll=${ll_size[$input]} auto=${auto_size[$input]}
    verdict="<= ll"; [ "$auto" -gt "$ll" ] && verdict="> ll"
    changed=$("$playback_diff" "$work/first.png" "$work/second.png" 2>/dev/null || echo "?")
    printf "%-14s %9d %10d %10d %8s %9s pixels\n" "$(basename "$input" .png)" "$(stat -c %s "$input")" "$ll" \
        "$auto" "$verdict" "$changed"
done

# The same over a -resize=160 pass and a -q=70 pass: bytes of the first run and
# the pixels a second run with the same options changes.
printf "\n%-14s %9s %10s %16s %10s %16s\n" "animation" "input" "-resize" "2nd run changed" "-q=70" "2nd run changed"
for input in "$work"/in/*.png; do
    line=""
    for opt in -resize=160 -q=70; do
        cp "$input" "$work/first.png"
        "$quarn" "$opt" "$work/first.png" >/dev/null 2>&1 || true
        cp "$work/first.png" "$work/second.png"
        "$quarn" "$opt" "$work/second.png" >/dev/null 2>&1 || true
        changed=$("$playback_diff" "$work/first.png" "$work/second.png" 2>/dev/null || echo "?")
        line+=$(printf " %10d %9s pixels" "$(stat -c %s "$work/first.png")" "$changed")
    done
    printf "%-14s %9d%s\n" "$(basename "$input" .png)" "$(stat -c %s "$input")" "$line"
done
