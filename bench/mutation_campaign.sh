#!/bin/bash
# Damaged-input campaign: writes each class of damage into a few small real
# pictures (palette, RGB and RGBA PNG, one with a colour profile, animations
# in RGB, RGBA and gray with alpha, one with a profile, a palette animation
# made here, and gray, colour, low-quality, progressive and CMYK JPEG files),
# runs every mode that could rewrite them and counts the damaged files that
# were rewritten. Every count should be 0: a file that does not decode
# cleanly is left byte for byte, and it fails, so its exit code is not 0.
# Each damaged file is judged first by tools other than quarn (pngcheck;
# Pillow, which decodes every frame and inflates the profile; lcms through
# Pillow; djpeg); the judges column names those that call it damaged. Valid
# files padded after IEND are run too and should all be rewritten, and every
# valid file should exit 0. Not part of CI (needs ImageMagick, cjpeg, djpeg,
# ffmpeg, pngcheck and python3-pil).
#
#   bench/mutation_campaign.sh path/to/quarn [work folder]
set -u
quarn=$(realpath "${1:?usage: $0 path/to/quarn [work folder]}")
work=${2:-$(mktemp -d)}
mkdir -p "$work/src" "$work/bad" "$work/good" "$work/appdata"
cd "$work" || exit 1
# The animation road keeps its work files here.
export LOCALAPPDATA=${LOCALAPPDATA:-$work/appdata}

# Sources: small pictures made from what a Debian desktop ships.
icon=$(find /usr/share/icons/Adwaita -name '*.png' -path '*64x64*' | head -1)
wall=$(find /usr/share/backgrounds /usr/share/desktop-base -name '*.jpg' | head -1)
convert "$icon" -resize 48x48 PNG8:src/palette.png
convert "$wall" -resize 96x60! -type TrueColor PNG24:src/rgb.png
convert "$icon" -resize 48x48 PNG32:src/rgba.png
convert "$wall" -resize 400x250! -colorspace Gray -type Grayscale ppm:- | cjpeg -grayscale -quality 92 > src/gray.jpg
convert "$wall" -resize 200x120! ppm:- | cjpeg -quality 92 > src/color.jpg
# Below the default target of 90, so that the default mode transcodes it too.
convert "$wall" -resize 200x120! ppm:- | cjpeg -quality 70 > src/color-q70.jpg
convert "$wall" -resize 200x120! ppm:- | cjpeg -progressive -quality 92 > src/progressive.jpg
convert "$wall" -resize 200x120! -colorspace CMYK src/cmyk.jpg
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=5 -t 1.2 -plays 0 -f apng src/anim.png
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=48x40:rate=5 -t 1 -pix_fmt rgba -plays 0 -f apng src/anim-rgba.png
ffmpeg -loglevel error -y -f lavfi -i testsrc=size=40x32:rate=5 -t 1 -pix_fmt ya8 -plays 0 -f apng src/anim-ya.png

python3 - "$work" <<'EOF'
import io, os, struct, subprocess, sys, zlib
from PIL import ImageCms
work = sys.argv[1]
src, bad, good = (os.path.join(work, d) for d in ('src', 'bad', 'good'))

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

def write(name, data, folder=bad):
    if data is not None:
        open(os.path.join(folder, name), 'wb').write(data)

def copy(cs):
    return [[t, bytearray(d), c] for t, d, c in cs]

# An sRGB profile (lcms through Pillow) as an iCCP chunk body.
srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile('sRGB')).tobytes()
def iccp(profile, name=b'sRGB'):
    return bytearray(name + b'\0\0' + zlib.compress(profile))

def with_profile(cs):
    v = copy(cs)
    v.insert(1, [b'iCCP', iccp(srgb), b''])
    return v

# Profile damage: a stream that does not inflate, a profile shorter than its
# header says, and a second profile.
def profiles(stem, cs):
    p = find(cs, b'iCCP')
    v = copy(cs)
    body = v[p][1]
    at = body.index(0) + 2 + 40
    body[at] ^= 0x21
    write(stem + '-icc-broken.png', build(v))
    v = copy(cs)
    v[p][1] = iccp(srgb[:-40])
    write(stem + '-icc-cut.png', build(v))
    v = copy(cs)
    v.insert(p + 1, [b'iCCP', bytearray(cs[p][1]), b''])
    write(stem + '-icc-doubled.png', build(v))

# Valid files: zero or 0xFF padding after IEND is no data.
def padded(stem, cs):
    for label, pad in (('zero8', bytes(8)), ('zero9', bytes(9)), ('zero64', bytes(64)), ('ff64', b'\xff' * 64)):
        write(stem + '-pad-' + label + '.png', build(cs) + pad, good)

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
    padded(stem, chunks(open(os.path.join(src, stem + '.png'), 'rb').read()))
rgb_icc = with_profile(chunks(open(os.path.join(src, 'rgb.png'), 'rb').read()))
write('rgb-icc.png', build(rgb_icc), good)
profiles('rgb', rgb_icc)

# An eXIf chunk that turns the picture (orientation 6) in a still picture and
# an animation: whole, and with its CRC spoiled (every level that keeps it
# must leave such a file; -strip may drop it).
tiff = b'MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00\x00\x00\x00\x00'
for stem in ('rgb', 'anim'):
    v = copy(chunks(open(os.path.join(src, stem + '.png'), 'rb').read()))
    v.insert(1, [b'eXIf', bytearray(tiff), b''])
    write(stem + '-exif.png', build(v), good)
    write(stem + '-exif-crc.png', spoil_crc(v, b'eXIf'))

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

# Frame data that inflate to other than the frame's rows: one byte or a
# hundred short, one byte long.
def redone(z, change):
    return bytearray(zlib.compress(change(zlib.decompress(bytes(z)))))

def be32(b, at):
    return struct.unpack('>I', bytes(b[at:at + 4]))[0]

def animation(stem, cs):
    i = find(cs, b'IDAT')
    fdats = [k for k, c in enumerate(cs) if c[0] == b'fdAT']
    for label, change in (('short1', lambda r: r[:-1]), ('short100', lambda r: r[:-100]),
                          ('long1', lambda r: r + b'\0')):
        v = copy(cs)
        v[i][1] = redone(v[i][1], change)
        write(stem + '-idat-' + label + '.png', build(v))
        for label2, k in (('first', fdats[0]), ('last', fdats[-1])):
            v = copy(cs)
            v[k][1] = v[k][1][:4] + redone(v[k][1][4:], change)
            write('%s-fdat-%s-%s.png' % (stem, label2, label), build(v))
    # Frame geometry against IHDR: the default image is the first frame.
    f = find(cs, b'fcTL')
    for label, at, delta in (('ihdr-taller', 4, 1), ('ihdr-wider', 0, 1)):
        v = copy(cs)
        v[0][1][at:at + 4] = struct.pack('>I', be32(v[0][1], at) + delta)
        write(stem + '-' + label + '.png', build(v))
    for label, at, delta in (('fctl0-narrower', 4, -1), ('fctl0-shorter', 8, -1)):
        v = copy(cs)
        v[f][1][at:at + 4] = struct.pack('>I', be32(v[f][1], at) + delta)
        write(stem + '-' + label + '.png', build(v))
    v = copy(cs)
    v[f][1][4:8] = struct.pack('>I', be32(v[f][1], 4) - 1)
    v[f][1][12:16] = struct.pack('>I', 1)
    write(stem + '-fctl0-offset.png', build(v))
    # acTL and fcTL of other lengths.
    a = find(cs, b'acTL')
    for label, data in (('7', cs[a][1][:7]), ('9', cs[a][1] + b'\0'), ('12', cs[a][1] + bytes(4))):
        v = copy(cs)
        v[a][1] = bytearray(data)
        write(stem + '-actl-len' + label + '.png', build(v))
    fctls = [k for k, c in enumerate(cs) if c[0] == b'fcTL']
    for label, k, data in (('first25', fctls[0], cs[fctls[0]][1][:25]),
                           ('first27', fctls[0], cs[fctls[0]][1] + b'\0'),
                           ('second30', fctls[1], cs[fctls[1]][1] + bytes(4))):
        v = copy(cs)
        v[k][1] = bytearray(data)
        write(stem + '-fctl-len-' + label + '.png', build(v))
    # tRNS beside an alpha channel.
    color = cs[0][1][9]
    if color in (4, 6):
        v = copy(cs)
        v.insert(i, [b'tRNS', bytearray(2 if color == 4 else 6), b''])
        write(stem + '-trns-alpha.png', build(v))
    write(stem + '-pad-zero64.png', build(cs) + bytes(64), good)

for stem in ('anim', 'anim-rgba', 'anim-ya'):
    animation(stem, chunks(open(os.path.join(src, stem + '.png'), 'rb').read()))

# A palette animation, made here so that its palette, its tRNS and the
# indices each frame uses are known: three 32x24 frames over twelve colours,
# the first four translucent. The first frame (the default image) uses only
# the low indices and the last one all of them, so a palette cut short leaves
# only the last frame pointing past its end.
W, H = 32, 24
plte = bytes(b for k in range(12) for b in (40 + 17 * k, 230 - 15 * k, 90 * k % 256))
trns = bytes((40, 80, 160, 220))

def pixels(index):
    return [[index(x, y) for x in range(W)] for y in range(H)]

frames = [pixels(lambda x, y: (x // 4 + y // 4) % 6),
          pixels(lambda x, y: (x // 4 + y // 3 + 1) % 9),
          pixels(lambda x, y: (x // 3 + y // 2) % 12)]

def palette_animation(frames):
    cs = [[b'IHDR', bytearray(struct.pack('>IIBBBBB', W, H, 8, 3, 0, 0, 0)), b''],
          [b'acTL', bytearray(struct.pack('>II', len(frames), 0)), b''],
          [b'PLTE', bytearray(plte), b''],
          [b'tRNS', bytearray(trns), b'']]
    seq = 0
    for rows in frames:
        cs.append([b'fcTL', bytearray(struct.pack('>IIIIIHHBB', seq, W, H, 0, 0, 1, 5, 0, 0)), b''])
        z = zlib.compress(b''.join(b'\0' + bytes(r) for r in rows))
        if seq == 0:
            cs.append([b'IDAT', bytearray(z), b''])
            seq += 1
        else:
            cs.append([b'fdAT', bytearray(struct.pack('>I', seq + 1) + z), b''])
            seq += 2
    return cs + [[b'IEND', bytearray(), b'']]

pal = palette_animation(frames)
open(os.path.join(src, 'anim-pal.png'), 'wb').write(build(pal))
write('anim-pal.png', build(pal), good)
animation('anim-pal', pal)
p, t = find(pal, b'PLTE'), find(pal, b'tRNS')
v = copy(pal)
v[t][1] += b'\xff' * (len(plte) // 3 - len(trns) + 1)
write('anim-pal-trns-long.png', build(v))
v = copy(pal)
v.insert(p, v.pop(t))
write('anim-pal-trns-first.png', build(v))
write('anim-pal-index-past-first.png', build(palette_animation(
    [pixels(lambda x, y: len(plte) // 3 if x < 4 and y < 4 else frames[0][y][x])] + frames[1:])))
v = copy(pal)
v[p][1] = v[p][1][:9 * 3]
write('anim-pal-index-past-last.png', build(v))
v = copy(pal)
v[p][1] = v[p][1][:-1]
write('anim-pal-plte-partial.png', build(v))

anim_icc = with_profile(chunks(open(os.path.join(src, 'anim-rgba.png'), 'rb').read()))
write('anim-icc.png', build(anim_icc), good)
profiles('anim', anim_icc)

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

# Damage the JPEG library stops on, not only warns about. The segments are
# walked as a decoder walks them: a marker, then a length that counts itself,
# but a scan's entropy data run on to the next marker that is neither a
# stuffed 0xFF00 nor a restart marker. Each segment is (marker, start, start
# of its body, end of its header, end with the scan's entropy data).
def jpeg_segments(j):
    segs, p = [], 2
    while p < len(j):
        q = p
        while j[q + 1] == 0xff:  # fill bytes before a marker
            q += 1
        m = j[q + 1]
        if m == 0xd9:
            return segs + [(m, p, q + 2, q + 2, q + 2)]
        header_end = q + 2 + struct.unpack('>H', j[q + 2:q + 4])[0]
        end = header_end
        while m == 0xda and end + 1 < len(j) and not (
                j[end] == 0xff and j[end + 1] != 0 and not 0xd0 <= j[end + 1] <= 0xd7):
            end += 1
        segs.append((m, p, q + 4, header_end, end))
        p = end
    return segs

def without(j, drop):
    out, p = b'', 0
    for s in drop:
        out += j[p:s[1]]
        p = s[4]
    return out + j[p:]

# Bytes put halfway through a scan's entropy data, never inside a stuffed pair.
def inside_scan(j, scan, data):
    at = (scan[3] + scan[4]) // 2
    while j[at - 1] == 0xff:
        at += 1
    return j[:at] + data + j[at:]

for stem in ('gray', 'color', 'color-q70', 'progressive', 'cmyk'):
    j = open(os.path.join(src, stem + '.jpg'), 'rb').read()
    segs = jpeg_segments(j)
    dqts, dhts, scans = ([s for s in segs if s[0] == m] for m in (0xdb, 0xc4, 0xda))
    # A scan needs the quantisation tables of its components.
    write(stem + '-dqt-none.jpg', without(j, dqts))
    if len(dqts) > 1:
        write(stem + '-dqt-last-gone.jpg', without(j, dqts[-1:]))
    # Code lengths past the code space, the symbol count kept: the header
    # reader takes the table and the decoder stops when a scan builds it.
    k = bytearray(j)
    bits = dhts[-1][2] + 1
    longest = max(n for n in range(16) if k[bits + n] >= 2)
    k[bits] += 2
    k[bits + longest] -= 2
    write(stem + '-dht-bogus.jpg', bytes(k))
    # A scan whose Huffman table was never defined. The library stands the
    # standard tables in for a missing one, so where the file's own were
    # those (cjpeg's baseline files) it decodes whole and is no damage; where
    # they were not, the scan is read with the wrong table, which the library
    # only warns about. It is written only where djpeg says so.
    k = without(j, dhts[-1:])
    if subprocess.run(['djpeg', '-outfile', os.devnull], input=k, capture_output=True).stderr:
        write(stem + '-dht-last-gone.jpg', k)
    # Markers no scan may hold: one no decoder knows, and a second start of image.
    write(stem + '-scan-marker-c8.jpg', inside_scan(j, scans[-1], b'\xff\xc8\x00\x04\x00\x00'))
    write(stem + '-scan-soi.jpg', inside_scan(j, scans[-1], b'\xff\xd8'))
    # A second frame header.
    sof = next(s for s in segs if 0xc0 <= s[0] <= 0xcf and s[0] not in (0xc4, 0xc8, 0xcc))
    write(stem + '-sof-second.jpg', j[:scans[0][1]] + j[sof[1]:sof[4]] + j[scans[0][1]:])
EOF

# The judges: tools other than quarn that call a file damaged.
judge() {
    case $1 in
    *.jpg)
        djpeg -outfile /dev/null "$1" 2>&1 | grep -q . && printf 'djpeg' ;;
    *)
        pngcheck -q "$1" >/dev/null 2>&1 || printf 'pngcheck '
        python3 - "$1" 2>/dev/null <<'PY'
import io, struct, sys
from PIL import Image, ImageCms, ImageSequence
bad = []
try:
    im = Image.open(sys.argv[1])
    for frame in ImageSequence.Iterator(im):
        frame.load()
    icc = im.info.get('icc_profile')
    if icc is None and b'iCCP' in open(sys.argv[1], 'rb').read():
        bad.append('PIL-profile')  # Pillow drops a profile it cannot inflate
    elif icc is not None:
        if len(icc) < 132 or struct.unpack('>I', icc[:4])[0] != len(icc):
            bad.append('PIL-profile-size')
        else:
            try:
                ImageCms.ImageCmsProfile(io.BytesIO(icc))
            except Exception:
                bad.append('lcms')
except Exception:
    bad.append('PIL')
print(' '.join(bad), end='')
PY
        ;;
    esac
}

png_modes=(default -lossless -strip -nostrip -q=50 -resize=32 -png-s0)
jpg_modes=(default -lossless -strip -nostrip -q=50 -rotate -jpg-s2)
all_modes=(default -lossless -strip -nostrip -q=50 -resize=32 -png-s0 -rotate -jpg-s2)
total=0
rewritten=0
judged_total=0
judged_rewritten=0
unjudged=0
valid_total=0
valid_kept=0
kept_zero=0
valid_failed=0
for folder in bad good; do
    echo
    [ $folder = bad ] && echo "Damaged files (every run should leave the file and fail: kept, code not 0)" ||
        echo "Valid files padded after IEND, sources with a profile or an eXIf chunk and the palette animation (every run should rewrite and exit 0: REWR:0)"
    printf '%-30s%-26s' file judges
    for m in "${all_modes[@]}"; do printf '%10s' "$m"; done
    echo
    for f in $folder/*; do
        name=$(basename "$f")
        case $name in *.jpg) modes=("${jpg_modes[@]}") ;; *) modes=("${png_modes[@]}") ;; esac
        judges=$(judge "$f")
        [ $folder = bad ] && [ -z "$judges" ] && unjudged=$((unjudged + 1))
        printf '%-30s%-26s' "${name%.*}" "${judges:--}"
        for m in "${all_modes[@]}"; do
            if [[ ! " ${modes[*]} " =~ " $m " ]]; then printf '%10s' -; continue; fi
            cp "$f" run.tmp.${name##*.}
            args=()
            [ "$m" != default ] && args=("$m")
            "$quarn" "${args[@]}" run.tmp.${name##*.} 2>/dev/null
            code=$?
            if cmp -s "$f" run.tmp.${name##*.}; then
                printf '%10s' "kept:$code"
                changed=0
            else
                printf '%10s' "REWR:$code"
                changed=1
            fi
            if [ $folder = bad ]; then
                total=$((total + 1))
                rewritten=$((rewritten + changed))
                # A damaged file left whole must still fail.
                [ $changed = 0 ] && [ $code = 0 ] && kept_zero=$((kept_zero + 1))
                if [ -n "$judges" ]; then
                    judged_total=$((judged_total + 1))
                    judged_rewritten=$((judged_rewritten + changed))
                fi
            else
                valid_total=$((valid_total + 1))
                [ $changed = 0 ] && valid_kept=$((valid_kept + 1))
                [ $code != 0 ] && valid_failed=$((valid_failed + 1))
            fi
        done
        echo
    done
done
rm -f run.tmp.*
echo
echo "damaged files rewritten: $rewritten of $total runs"
echo "files an outside judge calls damaged, rewritten: $judged_rewritten of $judged_total runs"
echo "damaged files no outside judge flags: $unjudged"
echo "valid files left unrewritten: $valid_kept of $valid_total runs"
echo "damaged files left whole but exit 0: $kept_zero of $total runs"
echo "valid files that exited non-zero: $valid_failed of $valid_total runs"
