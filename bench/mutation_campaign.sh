#!/bin/bash
# Damaged-input campaign: writes each class of damage into a few small real
# pictures (palette, RGB and RGBA PNG, an animation, a gray and a colour
# JPEG), runs every mode that could rewrite them and counts the damaged files
# that were rewritten. Every count should be 0: a file that does not decode
# cleanly is left byte for byte. Not part of CI (needs ImageMagick, cjpeg,
# djpeg and ffmpeg).
#
#   bench/mutation_campaign.sh path/to/quarn [work folder]
set -u
quarn=$(realpath "${1:?usage: $0 path/to/quarn [work folder]}")
work=${2:-$(mktemp -d)}
mkdir -p "$work/src" "$work/bad"
cd "$work" || exit 1

# Sources: small pictures made from what a Debian desktop ships.
icon=$(find /usr/share/icons/Adwaita -name '*.png' -path '*64x64*' | head -1)
wall=$(find /usr/share/backgrounds /usr/share/desktop-base -name '*.jpg' | head -1)
convert "$icon" -resize 48x48 PNG8:src/palette.png
convert "$wall" -resize 96x60! -type TrueColor PNG24:src/rgb.png
convert "$icon" -resize 48x48 PNG32:src/rgba.png
convert "$wall" -resize 400x250! -colorspace Gray -type Grayscale ppm:- | cjpeg -grayscale -quality 92 > src/gray.jpg
convert "$wall" -resize 200x120! ppm:- | cjpeg -quality 92 > src/color.jpg
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 1.2 -plays 0 -f apng src/anim.png

python3 - "$work" <<'EOF'
import os, struct, subprocess, sys, zlib
work = sys.argv[1]
src, bad = os.path.join(work, 'src'), os.path.join(work, 'bad')

def chunks(b):
    out, p = [], 8
    while p + 8 <= len(b):
        n = struct.unpack('>I', b[p:p + 4])[0]
        out.append([b[p + 4:p + 8], bytearray(b[p + 8:p + 8 + n]), b[p + 8 + n:p + 12 + n]])
        p += 12 + n
        if out[-1][0] == b'IEND':
            break
    return out

def crc(t, d):
    return struct.pack('>I', zlib.crc32(t + bytes(d)) & 0xffffffff)

def build(cs, fix=True):
    b = bytearray(b'\x89PNG\r\n\x1a\n')
    for t, d, c in cs:
        b += struct.pack('>I', len(d)) + t + d + (crc(t, d) if fix else c)
    return bytes(b)

def spoil_crc(cs, name):
    cs = [list(c) for c in cs]
    for c in cs:
        c[2] = crc(c[0], c[1])
    for c in cs:
        if c[0] == name:
            c[2] = bytes(x ^ 0x5A for x in c[2])
            return build(cs, fix=False)

def find(cs, name):
    return next((i for i, c in enumerate(cs) if c[0] == name), None)

def write(name, data):
    if data is not None:
        open(os.path.join(bad, name), 'wb').write(data)

def still(stem):
    cs = chunks(open(os.path.join(src, stem + '.png'), 'rb').read())
    write(stem + '-idat-crc.png', spoil_crc(cs, b'IDAT'))
    write(stem + '-after-iend.png', build(cs) + bytes(range(16)))
    ihdr = cs[0][1]
    color = ihdr[9]
    p = find(cs, b'PLTE')
    if p is not None:
        short = [list(c) for c in cs]
        short[p][1] = short[p][1][:-1]
        write(stem + '-plte-short.png', build(short))
        few = [list(c) for c in cs]
        few[p][1] = few[p][1][:-6]
        t = find(few, b'tRNS')
        if t is not None:
            few[t][1] = few[t][1][:len(few[p][1]) // 3]
        write(stem + '-index-beyond.png', build(few))
    t = find(cs, b'tRNS')
    i = find(cs, b'IDAT')
    if color in (2, 3):
        trns = cs[t][1] if t is not None else bytearray(6)
        two = [list(c) for c in cs]
        if t is None:
            two.insert(i, [b'tRNS', trns, b''])
            i += 1
        two.insert(i, [b'tRNS', bytearray(trns), b''])
        write(stem + '-two-trns.png', build(two))
    if color == 2:
        odd = [list(c) for c in cs]
        odd.insert(i, [b'tRNS', bytearray(4), b''])
        write(stem + '-trns-length.png', build(odd))

for stem in ('palette', 'rgb', 'rgba'):
    still(stem)

cs = chunks(open(os.path.join(src, 'anim.png'), 'rb').read())
fctl = sum(1 for c in cs if c[0] == b'fcTL')
for name in (b'IDAT', b'fdAT', b'fcTL', b'acTL'):
    write('anim-%s-crc.png' % name.decode(), spoil_crc(cs, name))
a = find(cs, b'acTL')
for label, frames in (('0', 0), ('max', 0xffffffff), ('fewer', fctl - 1), ('more', fctl + 1)):
    v = [list(c) for c in cs]
    v[a][1] = bytearray(struct.pack('>I', frames)) + v[a][1][4:]
    write('anim-actl-' + label + '.png', build(v))
v = [list(c) for c in cs]
v.insert(a + 1, [b'acTL', bytearray(v[a][1]), b''])
write('anim-second-actl.png', build(v))
seq = [i for i, c in enumerate(cs) if c[0] in (b'fcTL', b'fdAT')]
v = [list(c) for c in cs]
x, y = seq[1], seq[2]
v[x][1] = bytearray(v[y][1][:4]) + v[x][1][4:]
v[y][1] = bytearray(cs[x][1][:4]) + v[y][1][4:]
write('anim-sequence-swapped.png', build(v))

def djpeg_warns(data):
    r = subprocess.run(['djpeg', '-outfile', os.devnull], input=data, capture_output=True)
    return b'extraneous bytes' in r.stderr

for stem in ('gray', 'color'):
    j = open(os.path.join(src, stem + '.jpg'), 'rb').read()
    eoi = j.rfind(b'\xff\xd9')
    write(stem + '-stray-bytes.jpg', j[:eoi] + b'\x12\x34\x56' + j[eoi:])
    for back in range(2, 200):
        k = bytearray(j)
        k[eoi - back] ^= 0x10
        if k[eoi - back] != 0xff and k[eoi - back - 1] != 0xff and djpeg_warns(bytes(k)):
            write(stem + '-flip-near-end.jpg', bytes(k))
            break
EOF

printf '%-28s' defect
png_modes=(default -lossless -strip -nostrip -q=50)
jpg_modes=(default -lossless -strip -nostrip -q=50 -rotate -jpg-s2)
for m in "${jpg_modes[@]}"; do printf '%10s' "$m"; done
echo
total=0
rewritten=0
for f in bad/*; do
    name=$(basename "$f")
    case $name in *.jpg) modes=("${jpg_modes[@]}") ;; *) modes=("${png_modes[@]}") ;; esac
    printf '%-28s' "${name%.*}"
    for m in "${jpg_modes[@]}"; do
        if [[ ! " ${modes[*]} " =~ " $m " ]]; then printf '%10s' -; continue; fi
        cp "$f" run.tmp.${name##*.}
        args=()
        [ "$m" != default ] && args=("$m")
        "$quarn" "${args[@]}" run.tmp.${name##*.} 2>/dev/null
        code=$?
        total=$((total + 1))
        if cmp -s "$f" run.tmp.${name##*.}; then
            printf '%10s' "kept:$code"
        else
            rewritten=$((rewritten + 1))
            printf '%10s' "REWR:$code"
        fi
    done
    echo
done
rm -f run.tmp.*
echo "damaged files rewritten: $rewritten of $total runs"
