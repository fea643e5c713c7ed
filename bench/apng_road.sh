#!/usr/bin/env bash
# APNG road benchmark. Animations are assembled by ffmpeg's APNG muxer from
# frames of real pictures in Debian packages (gnome-backgrounds, the Adwaita
# icon theme, xfdesktop's wallpapers): an opaque photo pan, a gray pan, a
# spinning icon and a walking icon with partial alpha, and a few-colour pan.
# For each: the input size, then bytes and wall time of `quarn -lossless` at
# efforts 0-4 and at the default effort, and of the default (automatic) mode.
# Usage: bench/apng_road.sh [path to quarn]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quarn=${1:-$root/build/core/driver/quarn}
for tool in ffmpeg dwebp "$quarn"; do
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
printf "%-12s %9s" "animation" "input"
for n in "${names[@]}"; do printf " | %-20s" "$n"; done
printf "\n"
total_in=0; total_default=0
for input in "$work"/in/*.png; do
    size=$(stat -c %s "$input")
    printf "%-12s %9d" "$(basename "$input" .png)" "$size"
    total_in=$((total_in + size))
    for i in "${!runs[@]}"; do
        read -r bytes secs < <(measure "$input" ${runs[$i]})
        printf " | %8d %5.1f%% %5.2fs" "$bytes" "$(echo "100 * ($bytes - $size) / $size" | bc -l)" "$secs"
        [ "$i" = 5 ] && total_default=$((total_default + bytes))
    done
    printf "\n"
done
printf "total input %d bytes, -lossless at the default effort %d bytes (%.1f%%)\n" "$total_in" "$total_default" \
    "$(echo "100 * ($total_default - $total_in) / $total_in" | bc -l)"
