// Reversal of the scanline filters, Adam7 deinterlacing and removal of the
// padding bits that end the rows of sub-byte images.
//
// Unfiltering may run in place: the reconstructed row is written at or before
// the filtered bytes it is read from, and every byte is read before the byte
// at the same index is written.
#include "mirtpng.h"

#include <cstring>

// The Adam7 tables give each of the seven passes its first column and row and its column and row
// steps. mirtpng_postprocess_scanlines is the entry point. For plain images it unfilters each row
// (a filter type byte followed by linebytes bytes). When a sub-byte row ends inside a byte, it
// unfilters in place and then strips the padding bits. For interlaced images it gets each pass's
// size and three offset tables from mirtpng_adam7_pass_values, unfilters every pass within the
// input buffer, packs sub-byte passes, and finally scatters the pass pixels into the output image.
const unsigned MIRTPNG_ADAM7_IX[7] = {0, 4, 0, 2, 0, 1, 0};
const unsigned MIRTPNG_ADAM7_IY[7] = {0, 0, 4, 0, 2, 0, 1};
const unsigned MIRTPNG_ADAM7_DX[7] = {8, 8, 4, 4, 2, 2, 1};
const unsigned MIRTPNG_ADAM7_DY[7] = {8, 8, 8, 4, 4, 2, 2};

namespace {

// a is the left byte, b the one above and c the upper-left. pa, pb and pc are the distances of a +
// b - c from a, b and c, and ties favour a, then b. Example: a=10, b=20, c=15 gives pa=5, pb=5,
// pc=0, so c (15) is chosen.
inline uint8_t paeth(int a, int b, int c)
{
    int pa = b - c, pb = a - c, pc = a + b - c - c;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    if (pc < pa && pc < pb) return uint8_t(c);
    return uint8_t(pb < pa ? b : a);
}

// BW is the byte distance to the left neighbour; 0 means use bw at run time.
template <size_t BW>
void unfilter_row(unsigned char* recon, const unsigned char* scan, const unsigned char* precon, size_t bw_runtime,
                  unsigned type, size_t length)
{
    // Common pixel widths are fixed at compile time. Any other width uses the run-time value
    // through the BW = 0 instantiation.
    const size_t bw = BW ? BW : bw_runtime;
    // The first bw bytes have no left neighbour, which counts as 0. The cap keeps these loops
    // inside a row shorter than one pixel, such as an empty one.
    const size_t head = bw < length ? bw : length;
    switch (type) {
    case 0:
        // memmove rather than memcpy because recon may overlap scan when unfiltering in place.
        std::memmove(recon, scan, length);
        break;
    case 1:
        std::memmove(recon, scan, head);
        // Sums wrap modulo 256: a filtered 200 with a reconstructed left byte of 100 gives 44.
        for (size_t i = bw; i < length; ++i) recon[i] = uint8_t(scan[i] + recon[i - bw]);
        break;
    case 2:
        // With no previous row, the byte above counts as 0, so the Up filter becomes a plain copy.
        if (precon) {
            for (size_t i = 0; i < length; ++i) recon[i] = uint8_t(scan[i] + precon[i]);
        } else {
            std::memmove(recon, scan, length);
        }
        break;
    case 3:
        if (precon) {
            // With the left byte counted as 0, the average is just above >> 1.
            for (size_t i = 0; i < head; ++i) recon[i] = uint8_t(scan[i] + (precon[i] >> 1));
            for (size_t i = bw; i < length; ++i)
                recon[i] = uint8_t(scan[i] + ((unsigned(recon[i - bw]) + precon[i]) >> 1));
        } else {
            std::memmove(recon, scan, head);
            for (size_t i = bw; i < length; ++i) recon[i] = uint8_t(scan[i] + (recon[i - bw] >> 1));
        }
        break;
    case 4:
        if (precon) {
            // With a and c both 0, paeth returns b, so the first pixel just adds the byte above.
            for (size_t i = 0; i < head; ++i) recon[i] = uint8_t(scan[i] + precon[i]);
            for (size_t i = bw; i < length; ++i)
                recon[i] = uint8_t(scan[i] + paeth(recon[i - bw], precon[i], precon[i - bw]));
        } else {
            // With no row above, the predictor is the left neighbour.
            std::memmove(recon, scan, head);
            for (size_t i = bw; i < length; ++i) recon[i] = uint8_t(scan[i] + recon[i - bw]);
        }
        break;
    }
}

inline unsigned read_bit(const unsigned char* p, uint64_t bit)
{
    // Bits are numbered from the most significant bit of each byte: bit 10 is bit 5 of byte 1 when
    // counting from the low end.
    return (p[bit >> 3] >> (7 - (bit & 7))) & 1;
}

inline void write_bit(unsigned char* p, uint64_t bit, unsigned v)
{
    const unsigned char mask = uint8_t(1u << (7 - (bit & 7)));
    if (v)
        p[bit >> 3] |= mask;
    else
        p[bit >> 3] &= uint8_t(~mask);
}

// in holds the passes back to back at passstart offsets, each packed without row padding. out
// receives the full image: rows of w * bytewidth bytes when bpp >= 8, or a continuous bit stream
// of w * h samples below that.
void adam7_deinterlace(unsigned char* out, const unsigned char* in, unsigned w, unsigned h, unsigned bpp)
{
    unsigned passw[7], passh[7];
    uint64_t filter_passstart[8], padded_passstart[8], passstart[8];
    mirtpng_adam7_pass_values(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    if (bpp >= 8) {
        const size_t bytewidth = bpp / 8;
        for (int i = 0; i < 7; ++i) {
            const unsigned char* src = in + passstart[i];
            for (unsigned y = 0; y < passh[i]; ++y) {
                // Pass coordinates map to image positions by start plus index times step. In pass
                // 1 (start 4, step 8), x = 0 lands at column 4 and x = 1 at column 12.
                const uint64_t oy = uint64_t(MIRTPNG_ADAM7_IY[i]) + uint64_t(y) * MIRTPNG_ADAM7_DY[i];
                unsigned char* dst_row = out + oy * w * bytewidth;
                for (unsigned x = 0; x < passw[i]; ++x) {
                    const uint64_t ox = uint64_t(MIRTPNG_ADAM7_IX[i]) + uint64_t(x) * MIRTPNG_ADAM7_DX[i];
                    std::memcpy(dst_row + ox * bytewidth, src, bytewidth);
                    src += bytewidth;
                }
            }
        }
    } else if (bpp == 1 || bpp == 2 || bpp == 4) {
        // A sample of 1, 2 or 4 bits never straddles a byte: move whole samples.
        const unsigned mask = (1u << bpp) - 1;
        for (int i = 0; i < 7; ++i) {
            uint64_t ibp = passstart[i] * 8;
            for (unsigned y = 0; y < passh[i]; ++y) {
                const uint64_t oy = uint64_t(MIRTPNG_ADAM7_IY[i]) + uint64_t(y) * MIRTPNG_ADAM7_DY[i];
                uint64_t obp = (oy * w + MIRTPNG_ADAM7_IX[i]) * bpp;
                const uint64_t ostep = uint64_t(MIRTPNG_ADAM7_DX[i]) * bpp;
                for (unsigned x = 0; x < passw[i]; ++x, ibp += bpp, obp += ostep) {
                    // The sample is taken from its bit offset within the byte: for bpp 2 at bit
                    // offset 6, the shift is 8 - 2 - 6 = 0.
                    const unsigned v = (in[ibp >> 3] >> (8 - bpp - (ibp & 7))) & mask;
                    const unsigned shift = 8 - bpp - unsigned(obp & 7);
                    unsigned char& o = out[obp >> 3];
                    // The target sample's bits are cleared and then set, so out's earlier content
                    // does not leak into the result and neighbouring samples keep their values.
                    o = uint8_t((o & ~(mask << shift)) | (v << shift));
                }
            }
        }
    } else {
        // For any other depth, every sample is moved bit by bit at its computed input and output
        // bit offsets.
        for (int i = 0; i < 7; ++i) {
            uint64_t ibp = passstart[i] * 8;
            for (unsigned y = 0; y < passh[i]; ++y) {
                for (unsigned x = 0; x < passw[i]; ++x) {
                    const uint64_t oy = uint64_t(MIRTPNG_ADAM7_IY[i]) + uint64_t(y) * MIRTPNG_ADAM7_DY[i];
                    const uint64_t ox = uint64_t(MIRTPNG_ADAM7_IX[i]) + uint64_t(x) * MIRTPNG_ADAM7_DX[i];
                    uint64_t obp = (oy * w + ox) * bpp;
                    for (unsigned b = 0; b < bpp; ++b) write_bit(out, obp++, read_bit(in, ibp++));
                }
            }
        }
    }
}

} // namespace

void mirtpng_adam7_pass_values(unsigned passw[7], unsigned passh[7], uint64_t filter_passstart[8],
                               uint64_t padded_passstart[8], uint64_t passstart[8], unsigned w, unsigned h,
                               unsigned bpp)
{
    for (int i = 0; i < 7; ++i) {
        // This is the number of columns at or after the pass start that fall on its step, zero
        // when the start lies beyond the image. For w = 5, the seven passes get 1, 1, 2, 1, 3, 2
        // and 5 columns.
        passw[i] = unsigned((uint64_t(w) + MIRTPNG_ADAM7_DX[i] - MIRTPNG_ADAM7_IX[i] - 1) / MIRTPNG_ADAM7_DX[i]);
        passh[i] = unsigned((uint64_t(h) + MIRTPNG_ADAM7_DY[i] - MIRTPNG_ADAM7_IY[i] - 1) / MIRTPNG_ADAM7_DY[i]);
        // A pass with no columns or no rows is treated as entirely empty, so it contributes no
        // rows and no filter bytes.
        if (passw[i] == 0) passh[i] = 0;
        if (passh[i] == 0) passw[i] = 0;
    }
    // filter_passstart indexes the filtered data, where each row carries a type byte.
    // padded_passstart indexes the unfiltered passes, whose rows are rounded up to bytes.
    // passstart indexes passes packed without row padding. Entry 7 of each is the total. For bpp 1
    // and a 3x2 pass, these add 4, 2 and 1 bytes.
    filter_passstart[0] = padded_passstart[0] = passstart[0] = 0;
    for (int i = 0; i < 7; ++i) {
        const uint64_t linebytes = (uint64_t(passw[i]) * bpp + 7) / 8;
        filter_passstart[i + 1] = filter_passstart[i] + (passw[i] && passh[i] ? passh[i] * (1 + linebytes) : 0);
        padded_passstart[i + 1] = padded_passstart[i] + passh[i] * linebytes;
        passstart[i + 1] = passstart[i] + (uint64_t(passh[i]) * passw[i] * bpp + 7) / 8;
    }
}

unsigned mirtpng_unfilter_scanline(unsigned char* recon, const unsigned char* scanline, const unsigned char* precon,
                                   size_t bytewidth, unsigned filter_type, size_t length)
{
    // Bad filter types are rejected before anything is written to recon.
    if (filter_type > 4) return MIRTPNG_ERR_FILTER_TYPE;
    switch (bytewidth) {
    case 1: unfilter_row<1>(recon, scanline, precon, 1, filter_type, length); break;
    case 2: unfilter_row<2>(recon, scanline, precon, 2, filter_type, length); break;
    case 3: unfilter_row<3>(recon, scanline, precon, 3, filter_type, length); break;
    case 4: unfilter_row<4>(recon, scanline, precon, 4, filter_type, length); break;
    case 6: unfilter_row<6>(recon, scanline, precon, 6, filter_type, length); break;
    case 8: unfilter_row<8>(recon, scanline, precon, 8, filter_type, length); break;
    default: unfilter_row<0>(recon, scanline, precon, bytewidth, filter_type, length); break;
    }
    return 0;
}

unsigned mirtpng_unfilter(unsigned char* out, const unsigned char* in, unsigned w, unsigned h, unsigned bpp)
{
    // Filtered rows are linebytes + 1 bytes long and reconstructed rows are linebytes long. For w
    // = 10 at 24 bpp: bytewidth 3, linebytes 30, input stride 31.
    const size_t bytewidth = (bpp + 7) / 8;
    const size_t linebytes = size_t((uint64_t(w) * bpp + 7) / 8);
    const unsigned char* prev = nullptr;
    for (unsigned y = 0; y < h; ++y) {
        const unsigned char* scan = in + size_t(y) * (linebytes + 1);
        unsigned char* recon = out + size_t(y) * linebytes;
        // Row y's output starts y + 1 bytes before its filter type byte, so out == in works. prev
        // points at the previous output row, and is null for the first.
        if (unsigned error = mirtpng_unfilter_scanline(recon, scan + 1, prev, bytewidth, scan[0], linebytes))
            return error;
        prev = recon;
    }
    return 0;
}

namespace {

// Copies nbits bits from the byte-aligned src to out at bit offset ob. The
// bits of out before ob are kept; the bits after the copied run may receive
// padding and are overwritten by the next row. Safe in place as long as out's
// byte (ob >> 3) + j never lies behind src + j.
void copy_row_bits(unsigned char* out, uint64_t ob, const unsigned char* src, size_t nbits)
{
    unsigned char* o = out + (ob >> 3);
    const unsigned s = unsigned(ob & 7);
    const size_t nbytes = (nbits + 7) / 8;
    if (s == 0) {
        std::memmove(o, src, nbytes);
        return;
    }
    // carry starts with the s high bits already present in the first output byte, which end the
    // previous row.
    unsigned carry = o[0] & (0xFFu << (8 - s)) & 0xFFu;
    for (size_t j = 0; j < nbytes; ++j) {
        const unsigned b = src[j];
        // Each source byte is split: its high 8 - s bits fill o[j] and its low s bits move on to
        // the next byte. With s = 3 and b = 10110110, o[j] gets 00010110 ORed with carry, and
        // carry becomes 11000000.
        o[j] = uint8_t(carry | (b >> s));
        carry = (b << (8 - s)) & 0xFFu;
    }
    // A trailing byte is written only when the run spills past nbytes: s = 7 with 10 bits needs 17
    // bits, so o[2] is written, while s = 3 needs only 13 bits.
    if (s + nbits > nbytes * 8) o[nbytes] = uint8_t(carry);
}

} // namespace

void mirtpng_remove_padding_bits(unsigned char* out, const unsigned char* in, size_t olinebits, size_t ilinebits,
                                 unsigned h)
{
    // When input rows are not byte-aligned, copy_row_bits cannot take a row start as a byte
    // pointer, so every bit is moved singly and the padding after each row is skipped.
    if (ilinebits % 8 != 0) {
        uint64_t ibp = 0, obp = 0;
        for (unsigned y = 0; y < h; ++y) {
            for (size_t x = 0; x < olinebits; ++x) write_bit(out, obp++, read_bit(in, ibp++));
            ibp += ilinebits - olinebits;
        }
        return;
    }
    uint64_t ob = 0;
    for (unsigned y = 0; y < h; ++y) {
        // Input row y starts at byte y * ilinebits / 8, and output row y at bit y * olinebits.
        copy_row_bits(out, ob, in + size_t(y) * (ilinebits / 8), olinebits);
        ob += olinebits;
    }
    // The image ends inside a byte: its unused bits are zero.
    if (ob & 7) out[ob >> 3] &= uint8_t(0xFFu << (8 - (ob & 7)));
}

unsigned mirtpng_postprocess_scanlines(unsigned char* out, unsigned char* in, unsigned w, unsigned h,
                                       const MirtPNGInfo* info_png)
{
    const unsigned bpp = mirtpng_get_bpp(&info_png->color);
    // A zero bpp means an unknown colour type.
    if (bpp == 0) return MIRTPNG_ERR_COLOR_TYPE;
    if (info_png->interlace_method == 0) {
        const uint64_t linebits = uint64_t(w) * bpp;
        const uint64_t paddedbits = (linebits + 7) / 8 * 8;
        // Rows ending inside a byte must be compacted. For w = 3 at 1 bpp, each row's 3 bits sit
        // in an 8-bit byte, so the rows are unfiltered in place into in and then packed into out.
        // Byte-aligned rows, such as w = 8 at 1 bpp, go straight to out.
        if (bpp < 8 && linebits != paddedbits) {
            if (unsigned error = mirtpng_unfilter(in, in, w, h, bpp)) return error;
            mirtpng_remove_padding_bits(out, in, size_t(linebits), size_t(paddedbits), h);
        } else {
            if (unsigned error = mirtpng_unfilter(out, in, w, h, bpp)) return error;
        }
        return 0;
    }
    unsigned passw[7], passh[7];
    uint64_t filter_passstart[8], padded_passstart[8], passstart[8];
    mirtpng_adam7_pass_values(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    // Since passstart <= padded_passstart <= filter_passstart for every pass, unfiltering or
    // packing pass i in place never reaches bytes of a later pass that have not been processed
    // yet.
    for (int i = 0; i < 7; ++i) {
        if (unsigned error =
                mirtpng_unfilter(in + padded_passstart[i], in + filter_passstart[i], passw[i], passh[i], bpp))
            return error;
        if (bpp < 8) {
            // Passes are packed back to back without padding before deinterlacing.
            const uint64_t linebits = uint64_t(passw[i]) * bpp;
            mirtpng_remove_padding_bits(in + passstart[i], in + padded_passstart[i], size_t(linebits),
                                        size_t((linebits + 7) / 8 * 8), passh[i]);
        }
    }
    // At 8 or more bits per pixel the padded and packed offsets coincide, so deinterlacing reads
    // the unfiltered passes directly.
    adam7_deinterlace(out, in, w, h, bpp);
    return 0;
}
