// Conversion of whole images between colour modes, pixel readers, colour
// statistics and the automatic choice of the colour type to write.
#include "mirtpng.h"
#include "color_tree.h"

#include <algorithm>
#include <cstring>
#include <new>

using mirtpng_internal::ColorTree;

namespace {

// Sub-byte samples are packed most significant bits first, rows unpadded.
inline unsigned read_bits(const unsigned char* in, size_t i, unsigned depth)
{
    // Sample i starts at bit i*depth of the buffer. For example, with depth 2 and i 5, bitpos is
    // 10, so it reads byte 1 with shift 8-2-2 = 4. Depth has to be 1, 2, 4 or 8 so that a sample
    // never straddles two bytes.
    size_t bitpos = i * depth;
    unsigned shift = 8 - depth - unsigned(bitpos & 7);
    return (in[bitpos >> 3] >> shift) & ((1u << depth) - 1);
}

// The output must be zeroed beforehand.
inline void write_bits(unsigned char* out, size_t i, unsigned depth, unsigned value)
{
    // Uses the same bit addressing as read_bits. The value is masked to depth bits and ORed into
    // the byte, so bits already set stay set.
    size_t bitpos = i * depth;
    unsigned shift = 8 - depth - unsigned(bitpos & 7);
    out[bitpos >> 3] |= uint8_t((value & ((1u << depth) - 1)) << shift);
}

// Samples are big-endian, high byte first.
inline uint16_t read16(const unsigned char* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// Stores the low 16 bits of v, high byte first; any higher bits are dropped.
inline void write16(unsigned char* p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

bool is_rgba8(const MirtPNGColorMode* m)
{
    return m->colortype == LCT_RGBA && m->bitdepth == 8;
}

// Narrows one 8-bit RGBA colour into pixel i of the target mode. Grey targets take only r. 16-bit
// targets repeat each byte into both halves, so 0xAB becomes 0xABAB, which is the exact 8-to-16
// scaling. Sub-byte grey keeps the top d bits, so r = 200 at depth 2 gives 200 >> 6 = 3.
void rgba8_to_pixel(unsigned char* out, size_t i, const MirtPNGColorMode* mode, const ColorTree* tree, uint8_t r,
                    uint8_t g, uint8_t b, uint8_t a)
{
    const unsigned d = mode->bitdepth;
    switch (mode->colortype) {
    case LCT_GREY:
        if (d == 8)
            out[i] = r;
        else if (d == 16)
            out[i * 2] = out[i * 2 + 1] = r;
        else if (d < 8)
            write_bits(out, i, d, unsigned(r) >> (8 - d));
        break;
    case LCT_RGB:
        // Any RGB depth other than 8 is written with the 16-bit layout; the same holds for
        // grey-alpha and RGBA below.
        if (d == 8) {
            out[i * 3] = r;
            out[i * 3 + 1] = g;
            out[i * 3 + 2] = b;
        } else {
            out[i * 6] = out[i * 6 + 1] = r;
            out[i * 6 + 2] = out[i * 6 + 3] = g;
            out[i * 6 + 4] = out[i * 6 + 5] = b;
        }
        break;
    case LCT_PALETTE: {
        // The index comes from the tree that convert builds from the target palette.
        int index = tree->get(r, g, b, a);
        if (index < 0) index = 0; // the encoder only converts into palettes holding every colour
        if (d == 8)
            out[i] = uint8_t(index);
        else if (d < 8)
            write_bits(out, i, d, unsigned(index));
        break;
    }
    case LCT_GREY_ALPHA:
        if (d == 8) {
            out[i * 2] = r;
            out[i * 2 + 1] = a;
        } else {
            out[i * 4] = out[i * 4 + 1] = r;
            out[i * 4 + 2] = out[i * 4 + 3] = a;
        }
        break;
    case LCT_RGBA:
        if (d == 8) {
            out[i * 4] = r;
            out[i * 4 + 1] = g;
            out[i * 4 + 2] = b;
            out[i * 4 + 3] = a;
        } else {
            out[i * 8] = out[i * 8 + 1] = r;
            out[i * 8 + 2] = out[i * 8 + 3] = g;
            out[i * 8 + 4] = out[i * 8 + 5] = b;
            out[i * 8 + 6] = out[i * 8 + 7] = a;
        }
        break;
    }
}

// Writes pixel i of a 16-bit target from 16-bit channels. Grey types store r only. A palette
// target falls to the default branch and writes nothing.
void rgba16_to_pixel(unsigned char* out, size_t i, const MirtPNGColorMode* mode, uint16_t r, uint16_t g, uint16_t b,
                     uint16_t a)
{
    switch (mode->colortype) {
    case LCT_GREY: write16(out + i * 2, r); break;
    case LCT_RGB:
        write16(out + i * 6, r);
        write16(out + i * 6 + 2, g);
        write16(out + i * 6 + 4, b);
        break;
    case LCT_GREY_ALPHA:
        write16(out + i * 4, r);
        write16(out + i * 4 + 2, a);
        break;
    case LCT_RGBA:
        write16(out + i * 8, r);
        write16(out + i * 8 + 2, g);
        write16(out + i * 8 + 4, b);
        write16(out + i * 8 + 6, a);
        break;
    default: break;
    }
}

// Picks one of four paths. Equal modes copy the bytes. 16-to-16 keeps full precision. 8-bit RGB or
// RGBA targets use the bulk reader. 8-bit RGBA into an 8-bit palette caches the last lookup.
// Everything else goes pixel by pixel through 8-bit RGBA. Each path returns 0; a failed tree
// allocation leaves as std::bad_alloc.
unsigned convert(unsigned char* out, const unsigned char* in, const MirtPNGColorMode* mode_out,
                 const MirtPNGColorMode* mode_in, unsigned w, unsigned h)
{
    // The size_t product keeps w*h from wrapping in 32 bits, as it would for 70000 x 70000.
    const size_t numpixels = size_t(w) * size_t(h);
    if (mirtpng_color_mode_equal(mode_out, mode_in)) {
        // Identical modes share one raw layout, so a single copy of the raw size is enough.
        std::memcpy(out, in, size_t(mirtpng_get_raw_size(w, h, mode_in)));
        return 0;
    }
    if (mirtpng_get_num_channels(mode_out->colortype) == 0 || mirtpng_get_num_channels(mode_in->colortype) == 0)
        return 0; // nothing to write into or read from
    // Sub-byte targets are written by ORing in write_bits, so the whole output must be cleared
    // first.
    if (mode_out->bitdepth < 8) std::memset(out, 0, size_t(mirtpng_get_raw_size(w, h, mode_out)));

    // The tree stays empty unless the target is a palette; it maps each RGBA entry to its index.
    ColorTree tree;
    if (mode_out->colortype == LCT_PALETTE) {
        // A null palette counts as empty. Below 16 bits the count is capped at 2^bitdepth, so a
        // 300-entry palette at depth 4 contributes only indices 0..15, the only values that depth
        // can hold.
        uint64_t n = mode_out->palette ? mode_out->palettesize : 0;
        if (mode_out->bitdepth < 16) n = std::min<uint64_t>(n, uint64_t(1) << mode_out->bitdepth);
        // A colour listed twice maps to its later index.
        for (uint64_t i = 0; i < n; ++i) {
            // Each palette entry is 4 bytes: R, G, B, A.
            const uint8_t* p = mode_out->palette + i * 4;
            tree.add(p[0], p[1], p[2], p[3], int(i));
        }
    }

    // When both sides are 16-bit, channels stay 16-bit, so a value such as 0x1234 is not rounded
    // through 8 bits.
    if (mode_in->bitdepth == 16 && mode_out->bitdepth == 16) {
        for (size_t i = 0; i < numpixels; ++i) {
            uint16_t r, g, b, a;
            mirtpng_get_pixel_rgba16(&r, &g, &b, &a, in, i, mode_in);
            rgba16_to_pixel(out, i, mode_out, r, g, b, a);
        }
    } else if (mode_out->bitdepth == 8 && (mode_out->colortype == LCT_RGBA || mode_out->colortype == LCT_RGB)) {
        // For an 8-bit RGB or RGBA target, the bulk reader writes alpha only for RGBA.
        mirtpng_get_pixels_rgba8(out, numpixels, mode_out->colortype == LCT_RGBA, in, mode_in);
    } else if (is_rgba8(mode_in) && mode_out->colortype == LCT_PALETTE && mode_out->bitdepth == 8) {
        // The 4 bytes of the previous pixel and its index are remembered, so the tree is walked
        // only when the colour changes. have_last forces a lookup for the first pixel even when
        // its bytes equal the initial last.
        uint32_t last = 0;
        uint8_t last_index = 0;
        bool have_last = false;
        for (size_t i = 0; i < numpixels; ++i) {
            uint32_t v;
            // Copying into a uint32_t compares all four channels at once without an unaligned
            // load.
            std::memcpy(&v, in + i * 4, 4);
            if (!have_last || v != last) {
                const unsigned char* p = in + i * 4;
                int index = tree.get(p[0], p[1], p[2], p[3]);
                // A colour absent from the palette is written as index 255 on this path.
                last_index = index < 0 ? 255 : uint8_t(index);
                last = v;
                have_last = true;
            }
            out[i] = last_index;
        }
    } else {
        // Every pixel is widened to 8-bit RGBA and then narrowed to the target, so a 16-bit source
        // keeps only its high bytes here.
        for (size_t i = 0; i < numpixels; ++i) {
            uint8_t r, g, b, a;
            mirtpng_get_pixel_rgba8(&r, &g, &b, &a, in, i, mode_in);
            rgba8_to_pixel(out, i, mode_out, &tree, r, g, b, a);
        }
    }
    return 0;
}

} // namespace

// Reads pixel i of any mode as 8-bit RGBA. 16-bit samples keep only their high byte. Sub-byte grey
// is scaled to 0..255, so value 2 at depth 2 gives 2*255/3 = 170. The colour key is compared in
// the source's own precision (the full 16-bit sample, or the raw sub-byte value), so alpha becomes
// 0 only on an exact match. Unknown colour types give opaque black.
void mirtpng_get_pixel_rgba8(uint8_t* r, uint8_t* g, uint8_t* b, uint8_t* a, const unsigned char* in, size_t i,
                             const MirtPNGColorMode* mode)
{
    const unsigned d = mode->bitdepth;
    switch (mode->colortype) {
    case LCT_GREY: {
        unsigned v;
        if (d == 8) {
            v = in[i];
            *r = *g = *b = uint8_t(v);
        } else if (d == 16) {
            v = read16(in + i * 2);
            *r = *g = *b = in[i * 2];
        } else {
            v = read_bits(in, i, d);
            *r = *g = *b = uint8_t(v * 255 / ((1u << d) - 1));
        }
        *a = (mode->key_defined && v == mode->key_r) ? 0 : 255;
        break;
    }
    case LCT_RGB:
        if (d == 8) {
            *r = in[i * 3];
            *g = in[i * 3 + 1];
            *b = in[i * 3 + 2];
            *a = (mode->key_defined && *r == mode->key_r && *g == mode->key_g && *b == mode->key_b) ? 0 : 255;
        } else {
            *r = in[i * 6];
            *g = in[i * 6 + 2];
            *b = in[i * 6 + 4];
            *a = (mode->key_defined && read16(in + i * 6) == mode->key_r && read16(in + i * 6 + 2) == mode->key_g &&
                  read16(in + i * 6 + 4) == mode->key_b)
                     ? 0
                     : 255;
        }
        break;
    case LCT_PALETTE: {
        // An index at or beyond palettesize, or any index when there is no palette, reads as
        // opaque black.
        unsigned index = d == 8 ? in[i] : read_bits(in, i, d);
        if (index < mode->palettesize && mode->palette) {
            const uint8_t* p = mode->palette + size_t(index) * 4;
            *r = p[0];
            *g = p[1];
            *b = p[2];
            *a = p[3];
        } else {
            *r = *g = *b = 0;
            *a = 255;
        }
        break;
    }
    case LCT_GREY_ALPHA:
        // At 16 bits, grey-alpha and RGBA take the high byte of each channel, found at the even
        // offsets.
        if (d == 8) {
            *r = *g = *b = in[i * 2];
            *a = in[i * 2 + 1];
        } else {
            *r = *g = *b = in[i * 4];
            *a = in[i * 4 + 2];
        }
        break;
    case LCT_RGBA:
        if (d == 8) {
            *r = in[i * 4];
            *g = in[i * 4 + 1];
            *b = in[i * 4 + 2];
            *a = in[i * 4 + 3];
        } else {
            *r = in[i * 8];
            *g = in[i * 8 + 2];
            *b = in[i * 8 + 4];
            *a = in[i * 8 + 6];
        }
        break;
    default:
        *r = *g = *b = 0;
        *a = 255;
        break;
    }
}

// Reads pixel i as 16-bit channels and always uses the 16-bit layout, whatever depth the mode
// states. The key is compared with the full sample. Palette and unknown types give opaque black.
void mirtpng_get_pixel_rgba16(uint16_t* r, uint16_t* g, uint16_t* b, uint16_t* a, const unsigned char* in, size_t i,
                              const MirtPNGColorMode* mode)
{
    switch (mode->colortype) {
    case LCT_GREY:
        *r = *g = *b = read16(in + i * 2);
        *a = (mode->key_defined && *r == mode->key_r) ? 0 : 65535;
        break;
    case LCT_RGB:
        *r = read16(in + i * 6);
        *g = read16(in + i * 6 + 2);
        *b = read16(in + i * 6 + 4);
        *a = (mode->key_defined && *r == mode->key_r && *g == mode->key_g && *b == mode->key_b) ? 0 : 65535;
        break;
    case LCT_GREY_ALPHA:
        *r = *g = *b = read16(in + i * 4);
        *a = read16(in + i * 4 + 2);
        break;
    case LCT_RGBA:
        *r = read16(in + i * 8);
        *g = read16(in + i * 8 + 2);
        *b = read16(in + i * 8 + 4);
        *a = read16(in + i * 8 + 6);
        break;
    default:
        *r = *g = *b = 0;
        *a = 65535;
        break;
    }
}

// Per-type loops: this is the decoder's common path.
void mirtpng_get_pixels_rgba8(unsigned char* buffer, size_t numpixels, bool has_alpha, const unsigned char* in,
                              const MirtPNGColorMode* mode)
{
    // This is the bulk form of mirtpng_get_pixel_rgba8. It writes numpixels pixels at stride nc (4
    // with alpha, 3 without), with one loop per type and depth so the switch runs once, not once
    // per pixel. A depth that its type does not use leaves buffer untouched.
    const size_t nc = has_alpha ? 4 : 3;
    const unsigned d = mode->bitdepth;
    unsigned char* o = buffer;
    switch (mode->colortype) {
    case LCT_GREY:
        if (d == 8) {
            for (size_t i = 0; i < numpixels; ++i, o += nc) {
                uint8_t v = in[i];
                o[0] = o[1] = o[2] = v;
                if (has_alpha) o[3] = (mode->key_defined && v == mode->key_r) ? 0 : 255;
            }
        } else if (d == 16) {
            for (size_t i = 0; i < numpixels; ++i, o += nc) {
                o[0] = o[1] = o[2] = in[i * 2];
                if (has_alpha) o[3] = (mode->key_defined && read16(in + i * 2) == mode->key_r) ? 0 : 255;
            }
        } else if (d == 1 || d == 2 || d == 4) {
            // highest is the largest sample, 15 at depth 4. v*255/highest maps it to 255 and 0 to
            // 0; 7 at depth 4 gives 119.
            const unsigned highest = (1u << d) - 1;
            for (size_t i = 0; i < numpixels; ++i, o += nc) {
                unsigned v = read_bits(in, i, d);
                o[0] = o[1] = o[2] = uint8_t(v * 255 / highest);
                if (has_alpha) o[3] = (mode->key_defined && v == mode->key_r) ? 0 : 255;
            }
        }
        break;
    case LCT_RGB:
        if (d == 8) {
            // Without a key, alpha is always 255, so the key test is kept out of the per-pixel
            // loop.
            if (!mode->key_defined) {
                for (size_t i = 0; i < numpixels; ++i, o += nc) {
                    o[0] = in[i * 3];
                    o[1] = in[i * 3 + 1];
                    o[2] = in[i * 3 + 2];
                    if (has_alpha) o[3] = 255;
                }
            } else {
                for (size_t i = 0; i < numpixels; ++i, o += nc) {
                    const unsigned char* p = in + i * 3;
                    o[0] = p[0];
                    o[1] = p[1];
                    o[2] = p[2];
                    if (has_alpha)
                        o[3] = (p[0] == mode->key_r && p[1] == mode->key_g && p[2] == mode->key_b) ? 0 : 255;
                }
            }
        } else if (d == 16) {
            for (size_t i = 0; i < numpixels; ++i, o += nc) {
                const unsigned char* p = in + i * 6;
                o[0] = p[0];
                // p[0], p[2] and p[4] are the high bytes of the three 16-bit channels.
                o[1] = p[2];
                o[2] = p[4];
                if (has_alpha)
                    o[3] = (mode->key_defined && read16(p) == mode->key_r && read16(p + 2) == mode->key_g &&
                            read16(p + 4) == mode->key_b)
                               ? 0
                               : 255;
            }
        }
        break;
    case LCT_PALETTE: {
        // Other depths are not valid palette indices; the output is left as it was.
        if (d != 1 && d != 2 && d != 4 && d != 8) break;
        // Every possible index resolved once. An 8-bit index beyond the palette
        // is fully transparent black in RGBA output, opaque black otherwise.
        uint8_t table[256 * 4];
        // A null palette counts as empty, so every index then receives the beyond-palette colour.
        const uint64_t n = mode->palette ? mode->palettesize : 0;
        // For example, with a 3-entry palette, index 5 at depth 8 into RGBA gives 0,0,0,0, while
        // the same index at depth 4 gives 0,0,0,255.
        const uint8_t beyond_alpha = (d == 8 && has_alpha) ? 0 : 255;
        for (unsigned k = 0; k < 256; ++k) {
            if (k < n) {
                // Covering all 256 byte values means in[i] can index the table without a bounds
                // test; a palettesize above 256 only matters for k < 256.
                std::memcpy(table + k * 4, mode->palette + k * 4, 4);
            } else {
                table[k * 4] = table[k * 4 + 1] = table[k * 4 + 2] = 0;
                table[k * 4 + 3] = beyond_alpha;
            }
        }
        if (d == 8) {
            if (has_alpha) {
                for (size_t i = 0; i < numpixels; ++i, o += 4) std::memcpy(o, table + size_t(in[i]) * 4, 4);
            } else {
                // RGB output takes 3 of the 4 table bytes, dropping alpha.
                for (size_t i = 0; i < numpixels; ++i, o += 3) std::memcpy(o, table + size_t(in[i]) * 4, 3);
            }
        } else {
            // Sub-byte indices copy nc bytes, so alpha is included only when has_alpha is set.
            for (size_t i = 0; i < numpixels; ++i, o += nc) std::memcpy(o, table + size_t(read_bits(in, i, d)) * 4, nc);
        }
        break;
    }
    case LCT_GREY_ALPHA: {
        // For 16 bits, p[0] and p[2] are the high bytes of grey and alpha.
        const size_t step = d == 16 ? 4 : 2;
        const size_t aoff = d == 16 ? 2 : 1;
        if (d != 8 && d != 16) break;
        for (size_t i = 0; i < numpixels; ++i, o += nc) {
            const unsigned char* p = in + i * step;
            o[0] = o[1] = o[2] = p[0];
            if (has_alpha) o[3] = p[aoff];
        }
        break;
    }
    case LCT_RGBA:
        if (d == 8) {
            if (has_alpha) {
                // Source and output have the same layout, so the whole image is one memcpy.
                std::memcpy(buffer, in, numpixels * 4);
            } else {
                for (size_t i = 0; i < numpixels; ++i, o += 3) std::memcpy(o, in + i * 4, 3);
            }
        } else if (d == 16) {
            for (size_t i = 0; i < numpixels; ++i, o += nc) {
                const unsigned char* p = in + i * 8;
                o[0] = p[0];
                o[1] = p[2];
                o[2] = p[4];
                if (has_alpha) o[3] = p[6];
            }
        }
        break;
    default: break;
    }
}

// Out must hold mirtpng_get_raw_size(w, h, mode_out) bytes. A failed allocation in convert's tree
// comes back as MIRTPNG_ERR_MEMORY rather than as an exception.
unsigned mirtpng_convert(unsigned char* out, const unsigned char* in, const MirtPNGColorMode* mode_out,
                         const MirtPNGColorMode* mode_in, unsigned w, unsigned h)
{
    try {
        return convert(out, in, mode_out, mode_in, w, h);
    } catch (const std::bad_alloc&) {
        return MIRTPNG_ERR_MEMORY;
    }
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

namespace {

// Bits per sample that represent an 8-bit grey value exactly.
unsigned required_bits(uint8_t v)
{
    // A 4-bit value v scales to v*17 and a 2-bit value to v*85. So 0 and 255 fit in 1 bit, 85 and
    // 170 in 2, other multiples of 17 such as 51 in 4, and everything else needs 8.
    if (v == 0 || v == 255) return 1;
    if (v % 17 == 0) return v % 85 == 0 ? 2 : 4;
    return 8;
}

// Measures what the image needs: whether any pixel is coloured, whether alpha beyond a single
// fully transparent key colour is needed, the distinct colours (the first 256 kept in p->palette),
// and the fewest bits per sample. A 16-bit pass runs when some sample is not exact in 8 bits;
// otherwise an 8-bit pass runs and stops once every answer is fixed. Fields of p are only set or
// raised, never cleared.
void color_stats(MirtPNGColorProfile* p, const unsigned char* in, unsigned w, unsigned h,
                 const MirtPNGColorMode* mode)
{
    const size_t numpixels = size_t(w) * size_t(h);
    const unsigned bpp = mirtpng_get_bpp(mode);
    // Grey types cannot be coloured, and types without alpha cannot need it, so those answers are
    // settled before any pixel is read.
    bool colored_done = mirtpng_is_grey_type(mode);
    bool alpha_done = !mirtpng_can_have_alpha(mode);
    bool numcolors_done = false;
    // A 1-bit image cannot need fewer bits.
    bool bits_done = bpp == 1;
    // Counting stops at 2^bpp colours, or at 257 for deeper modes, one more than a palette can
    // hold.
    const unsigned maxnumcolors = bpp <= 8 ? (1u << bpp) : 257;

    // A 16-bit sample such as 0xABAB is exact in 8 bits; only differing high and low bytes make
    // the image truly 16-bit.
    bool sixteen = false;
    if (mode->bitdepth == 16) {
        for (size_t i = 0; i < numpixels; ++i) {
            uint16_t r, g, b, a;
            mirtpng_get_pixel_rgba16(&r, &g, &b, &a, in, i, mode);
            if ((r & 255) != ((r >> 8) & 255) || (g & 255) != ((g >> 8) & 255) || (b & 255) != ((b >> 8) & 255) ||
                (a & 255) != ((a >> 8) & 255)) {
                sixteen = true;
                break;
            }
        }
    }

    if (sixteen) {
        p->bits = 16;
        // Colours are not counted here. bits = 16 alone keeps the palette out of
        // mirtpng_auto_choose_color.
        numcolors_done = bits_done = true;
        for (size_t i = 0; i < numpixels; ++i) {
            uint16_t r, g, b, a;
            mirtpng_get_pixel_rgba16(&r, &g, &b, &a, in, i, mode);
            if (!colored_done && (r != g || r != b)) {
                p->colored = 1;
                colored_done = true;
            }
            if (!alpha_done) {
                bool matchkey = r == p->key_r && g == p->key_g && b == p->key_b;
                // Alpha is needed for any partly transparent pixel, or for a fully transparent
                // pixel whose colour differs from the key. The first fully transparent colour
                // becomes the key.
                if (a != 65535 && (a != 0 || (p->key && !matchkey))) {
                    p->alpha = 1;
                    alpha_done = true;
                } else if (a == 0 && !p->key) {
                    p->key = 1;
                    p->key_r = r;
                    p->key_g = g;
                    p->key_b = b;
                }
            }
            if (alpha_done && colored_done) break;
        }
        // A key survives only when no opaque pixel anywhere has its colour.
        if (p->key && !p->alpha) {
            // The scan restarts from pixel 0 because an opaque pixel of the key colour may come
            // before the key was found.
            for (size_t i = 0; i < numpixels; ++i) {
                uint16_t r, g, b, a;
                mirtpng_get_pixel_rgba16(&r, &g, &b, &a, in, i, mode);
                if (a != 0 && r == p->key_r && g == p->key_g && b == p->key_b) {
                    p->alpha = 1;
                    break;
                }
            }
        }
        return;
    }

    ColorTree tree;
    // The key is held in 8 bits here and is stored in p as 16-bit only at the end.
    uint8_t kr = 0, kg = 0, kb = 0;
    for (size_t i = 0; i < numpixels; ++i) {
        uint8_t r, g, b, a;
        mirtpng_get_pixel_rgba8(&r, &g, &b, &a, in, i, mode);

        // r is the grey value. Coloured or alpha images are raised to 8 bits below, so the sub-8
        // estimate only matters for grey.
        if (!bits_done && p->bits < 8) {
            unsigned bits = required_bits(r);
            if (bits > p->bits) p->bits = bits;
        }
        // Bits stop at the source bpp or at 8, so a 2-bit grey image settles once 2 is reached.
        bits_done = p->bits >= bpp || p->bits >= 8;

        if (!colored_done && (r != g || r != b)) {
            p->colored = 1;
            colored_done = true;
            // Colour cannot be stored below 8 bits per sample; the same holds for alpha below.
            if (p->bits < 8) p->bits = 8;
        }

        if (!alpha_done) {
            bool matchkey = r == kr && g == kg && b == kb;
            if (a != 255 && (a != 0 || (p->key && !matchkey))) {
                p->alpha = 1;
                alpha_done = true;
                if (p->bits < 8) p->bits = 8;
            } else if (a == 0 && !p->key) {
                p->key = 1;
                kr = r;
                kg = g;
                kb = b;
            }
        }

        if (!numcolors_done && !tree.has(r, g, b, a)) {
            // Indices follow the order in which colours first appear.
            tree.add(r, g, b, a, int(p->numcolors));
            // Only 256 entries fit in p->palette; numcolors may reach 257, which means there are
            // too many for a palette.
            if (p->numcolors < 256) {
                uint8_t* e = p->palette + size_t(p->numcolors) * 4;
                e[0] = r;
                e[1] = g;
                e[2] = b;
                e[3] = a;
            }
            ++p->numcolors;
            numcolors_done = p->numcolors >= maxnumcolors;
        }

        if (alpha_done && numcolors_done && colored_done && bits_done) break;
    }

    if (p->key && !p->alpha) {
        for (size_t i = 0; i < numpixels; ++i) {
            uint8_t r, g, b, a;
            mirtpng_get_pixel_rgba8(&r, &g, &b, &a, in, i, mode);
            if (a != 0 && r == kr && g == kg && b == kb) {
                p->alpha = 1;
                if (p->bits < 8) p->bits = 8;
                break;
            }
        }
    }
    // Multiplying by 257 widens 8 bits to 16 exactly, so 0x7F becomes 0x7F7F.
    p->key_r = uint16_t(kr * 257u);
    p->key_g = uint16_t(kg * 257u);
    p->key_b = uint16_t(kb * 257u);
}

} // namespace

void mirtpng_color_stats_init(MirtPNGColorProfile* profile)
{
    *profile = MirtPNGColorProfile{};
}

// Turns an allocation failure in the colour tree into MIRTPNG_ERR_MEMORY.
unsigned mirtpng_color_stats(MirtPNGColorProfile* profile, const unsigned char* in, unsigned w, unsigned h,
                             const MirtPNGColorMode* mode_in)
{
    try {
        color_stats(profile, in, w, h, mode_in);
        return 0;
    } catch (const std::bad_alloc&) {
        return MIRTPNG_ERR_MEMORY;
    }
}

// Picks the smallest mode within color_types, where bit t allows type t and 0 allows all. A
// palette is chosen for few colours over enough pixels. Otherwise it is grey or RGB, with or
// without alpha, at the measured bits, plus a colour key when one fully transparent colour is the
// only transparency. mode_out is cleared first, so an earlier palette or key never carries over.
unsigned mirtpng_auto_choose_color(MirtPNGColorMode* mode_out, const unsigned char* image, unsigned w, unsigned h,
                                   const MirtPNGColorMode* mode_in, uint32_t color_types)
{
    MirtPNGColorProfile prof;
    if (unsigned error = mirtpng_color_stats(&prof, image, w, h, mode_in)) return error;

    // Only the key branch at the end sets key fields again, so they are reset here.
    mirtpng_color_mode_cleanup(mode_out);
    mode_out->key_defined = 0;
    mode_out->key_r = mode_out->key_g = mode_out->key_b = 0;

    auto allowed = [color_types](MirtPNGColorType t) { return color_types == 0 || (color_types >> t) & 1u; };
    // Gray pixels written as RGB when no gray type is allowed; RGB needs 8 bits.
    if (!prof.colored && !allowed(LCT_GREY) && !allowed(LCT_GREY_ALPHA) && (allowed(LCT_RGB) || allowed(LCT_RGBA))) {
        prof.colored = 1;
        if (prof.bits < 8) prof.bits = 8;
    }

    // The 64-bit product avoids wrapping on large images.
    const uint64_t numpixels = uint64_t(w) * uint64_t(h);
    // A key costs a tRNS chunk; on tiny images an alpha channel is cheaper.
    if (prof.key && numpixels <= 49) {
        prof.alpha = 1;
        if (prof.bits < 8) prof.bits = 8;
    }
    const uint64_t n = prof.numcolors;
    // This is the smallest of 1, 2, 4 or 8 bits that can hold n indices, so 5 colours need 4 bits
    // and 0 colours give 1.
    const unsigned palettebits = n <= 2 ? 1 : (n <= 4 ? 2 : (n <= 16 ? 4 : 8));

    // A palette needs it to be allowed, at most 256 colours, at least two pixels per colour, more
    // than 9 pixels and no 16-bit samples. A 3x3 image with 2 colours has only 9 pixels and is not
    // given a palette.
    if (allowed(LCT_PALETTE) && n <= 256 && numpixels >= 2 * n && numpixels > 9 && prof.bits <= 8) {
        mode_out->colortype = LCT_PALETTE;
        mode_out->bitdepth = palettebits;
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* e = prof.palette + i * 4;
            // Entries are added in order of first appearance. An error returns with mode_out only
            // partly filled.
            if (unsigned error = mirtpng_palette_add(mode_out, e[0], e[1], e[2], e[3])) return error;
        }
        return 0;
    }

    mode_out->bitdepth = prof.bits;
    if (prof.alpha)
        mode_out->colortype = prof.colored ? LCT_RGBA : LCT_GREY_ALPHA;
    else
        mode_out->colortype = prof.colored ? LCT_RGB : LCT_GREY;
    if (prof.key && !prof.alpha) {
        // The mask fits the key to the chosen depth. A grey key of 170 is stored as 0xAAAA; at
        // depth 2 the mask 3 gives 2, the sample that scales back to 170. At 16 bits the mask
        // 0xFFFF keeps the whole key.
        const uint32_t mask = (1u << mode_out->bitdepth) - 1;
        mode_out->key_defined = 1;
        mode_out->key_r = prof.key_r & mask;
        mode_out->key_g = prof.key_g & mask;
        mode_out->key_b = prof.key_b & mask;
    }
    return 0;
}
