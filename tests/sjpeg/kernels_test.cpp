// White-box checks of the encoder's kernels where a fault would hide inside
// a stream that still decodes: the DCT's scale, byte stuffing, complete
// Huffman codes, quantiser constants, the trellis, colour conversion and
// the sampling analysis.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder.h"

namespace {

using sjpeg::BitCounter;
using sjpeg::BitWriter;
using sjpeg::DCTCoeffs;
using sjpeg::HuffmanTable;
using sjpeg::Quantizer;
using sjpeg::RunLevel;

// Sixteen times the T.81 forward DCT, [v][u] in row-major order.
void ReferenceDct(const int16_t in[64], double out[64])
{
    const double pi = std::acos(-1.);
    for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    s += in[y * 8 + x] * std::cos((2 * x + 1) * u * pi / 16) * std::cos((2 * y + 1) * v * pi / 16);
                }
            }
            const double cu = u == 0 ? 1 / std::sqrt(2.) : 1., cv = v == 0 ? 1 / std::sqrt(2.) : 1.;
            // This is 16 times the standard 1/4 scale. For a constant block of 10 the DC sum is
            // 640 and cu * cv is 1/2, so out[0] = 4 * 0.5 * 640 = 1280, the value pinned below.
            out[v * 8 + u] = 16. * 0.25 * cu * cv * s;
        }
    }
}

TEST(SjpegKernels, ForwardDctKnownBlocks)
{
    int16_t b[64];
    std::fill(b, b + 64, int16_t(10));
    sjpeg::ForwardDct(b, 1);
    for (int i = 0; i < 64; ++i) {
        // 1280 is 16 * 8 * 10. The exact transform is zero elsewhere, so the 2 at index 8 and the
        // -3 at index 24 fix this kernel's own integer output down the first column.
        const int expected = i == 0 ? 1280 : i == 8 ? 2 : i == 24 ? -3 : 0;
        EXPECT_EQ(b[i], expected) << i;
    }
    std::fill(b, b + 64, int16_t(-128));
    sjpeg::ForwardDct(b, 1);
    // 16 * 8 * -128 = -16384, the most negative DC a level-shifted sample block can give.
    EXPECT_EQ(b[0], -16384);
    std::fill(b, b + 64, int16_t(0));
    b[0] = 127;
    sjpeg::ForwardDct(b, 1);
    // For the lone 127 the reference gives 4 * 0.5 * 127 = 254 at DC, and 4 * 0.7071 * 127 *
    // cos(pi/16), about 352.3, at index 1.
    EXPECT_EQ(b[0], 254);
    EXPECT_EQ(b[1], 352);

    std::mt19937 rng(3);
    std::vector<int16_t> blocks(64 * 50);
    for (auto& v : blocks) v = int16_t(int(rng() % 257) - 128);
    std::vector<int16_t> in = blocks;
    sjpeg::ForwardDct(blocks.data(), 50);
    for (int k = 0; k < 50; ++k) {
        double ref[64];
        ReferenceDct(&in[size_t(k) * 64], ref);
        for (int i = 0; i < 64; ++i) EXPECT_NEAR(blocks[size_t(k) * 64 + i], ref[i], 3.0) << k << ":" << i;
    }
}

TEST(SjpegKernels, ColourConversion)
{
    struct Case {
        uint8_t r, g, b;
        int y, cb, cr;
    };
    // Each case is one uniform colour with its expected Y, Cb and Cr; white and black give luma
    // 127 and -128, so samples come out shifted down by 128.
    const Case cases[] = {{255, 255, 255, 127, 0, 0}, {0, 0, 0, -128, 0, 0},
                          {0, 0, 255, -99, 128, -21}, {255, 0, 0, -52, -43, 128},
                          {255, 255, 0, 98, -127, 21}};
    for (const Case& c : cases) {
        std::vector<uint8_t> rgb(8 * 8 * 3);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            rgb[i] = c.r;
            rgb[i + 1] = c.g;
            rgb[i + 2] = c.b;
        }
        int16_t out[3 * 64];
        // Stride 24 is eight pixels of three bytes; the output holds Y in 0..63, Cb in 64..127 and
        // Cr in 128..191.
        sjpeg::Rgb444Block(rgb.data(), 24, out);
        EXPECT_EQ(out[0], c.y);
        EXPECT_EQ(out[64], c.cb);
        EXPECT_EQ(out[128], c.cr);
        EXPECT_EQ(out[63], c.y);
    }
}

// 20 is not a multiple of 16. For each of the three sample positions requested, the test expects
// certain of the six blocks to be filled flat with the rounded mean of another block, and certain
// others not.
TEST(SjpegKernels, HiddenLumaBlocksOf420AreFlat)
{
    // 20 x 20 pixels, every pixel different.
    std::vector<uint8_t> rgb(20 * 20 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 37 % 251);
    sjpeg::Encoder420 enc(20, 20, 60, rgb.data(), nullptr);
    int16_t out[6 * 64];
    auto flat_from = [&](int block, int source) {
        int sum = 0;
        for (int i = 0; i < 64; ++i) sum += out[source * 64 + i];
        for (int i = 0; i < 64; ++i) {
            // (sum + 32) >> 6 is the mean of 64 values rounded half up; a sum of 640 gives 672 >>
            // 6 = 10.
            if (out[block * 64 + i] != int16_t((sum + 32) >> 6)) return false;
        }
        return true;
    };
    enc.GetSamples(1, 1, true, out);
    EXPECT_TRUE(flat_from(1, 0) && flat_from(2, 0) && flat_from(3, 0));
    enc.GetSamples(1, 0, true, out);
    EXPECT_TRUE(flat_from(1, 0) && flat_from(3, 2));
    EXPECT_FALSE(flat_from(2, 0));
    enc.GetSamples(0, 1, true, out);
    EXPECT_TRUE(flat_from(2, 1) && flat_from(3, 1));
    EXPECT_FALSE(flat_from(1, 0));
}

// Runs body on a BitWriter that feeds a string sink, then commits byte_pos bytes and finalises,
// returning the stream.
std::string Written(void (*body)(BitWriter*))
{
    std::string s;
    sjpeg::Sink<std::string> sink(&s);
    BitWriter bw;
    bw.sink = &sink;
    EXPECT_TRUE(bw.Reserve(64));
    body(&bw);
    uint8_t* room = nullptr;
    EXPECT_TRUE(sink.Commit(bw.byte_pos, 0, &room));
    EXPECT_TRUE(sink.Finalize());
    return s;
}

TEST(SjpegKernels, BitWriterStuffsAndPadsWithOnes)
{
    EXPECT_EQ(Written([](BitWriter* w) {
                  w->PutBits(0xFF, 8);
                  w->PutBits(5, 3);
                  w->Flush();
              }),
              std::string("\xFF\x00\xBF", 3));
    EXPECT_EQ(Written([](BitWriter* w) {
                  w->PutBits(0x7F, 7);
                  w->Flush();
              }),
              std::string("\xFF\x00", 2));
    EXPECT_EQ(Written([](BitWriter* w) {
                  w->PutBits(0x1234, 16);
                  w->Flush();
              }),
              std::string("\x12\x34", 2));

    // The counter agrees with the writer, stuffing included.
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::pair<uint32_t, int>> writes;
        int total = 0;
        for (int i = 0; i < 300; ++i) {
            const int n = 1 + int(rng() % 16);
            const uint32_t v = (rng() % 3 == 0) ? (1u << n) - 1 : rng() & ((1u << n) - 1);
            writes.push_back({v, n});
            total += n;
        }
        // Adds zero bits up to the next byte boundary, so Flush adds no padding the counter cannot
        // see; a total of 1203 bits adds (8 - 3) % 8 = 5.
        writes.push_back({0, (8 - total % 8) % 8});
        std::string s;
        sjpeg::Sink<std::string> sink(&s);
        BitWriter bw;
        bw.sink = &sink;
        ASSERT_TRUE(bw.Reserve(4096));
        BitCounter counter;
        for (const auto& w : writes) {
            bw.PutBits(w.first, w.second);
            counter.PutBits(w.first, w.second);
        }
        bw.Flush();
        uint8_t* room = nullptr;
        ASSERT_TRUE(sink.Commit(bw.byte_pos, 0, &room));
        ASSERT_TRUE(sink.Finalize());
        // The counter's bit total must equal eight bits per output byte, stuffed zeros included.
        EXPECT_EQ(counter.total, 8 * s.size());
    }
}

struct Table {
    HuffmanTable t;
    uint8_t syms[256];
    std::vector<int> lengths;  // per symbol, 0 without a code
    double kraft = 0;
    int count = 0;
};

// Walks the per-length counts bits[0..15] in order, giving the next bits[len - 1] symbols of syms
// the length len; the k < nb_syms guard stops at the symbol count.
Table Build(const std::vector<uint64_t>& counts)
{
    Table r;
    sjpeg::BuildOptimalTable(&r.t, r.syms, counts.data(), int(counts.size()));
    r.lengths.assign(counts.size(), 0);
    int k = 0;
    for (int len = 1; len <= 16; ++len) {
        r.count += r.t.bits[len - 1];
        r.kraft += r.t.bits[len - 1] * std::ldexp(1., -len);
        for (int i = 0; i < r.t.bits[len - 1] && k < r.t.nb_syms; ++i) r.lengths[r.syms[k++]] = len;
    }
    return r;
}

TEST(SjpegKernels, OptimalHuffmanTables)
{
    std::vector<uint64_t> counts(12, 0);
    counts[7] = 40;
    Table one = Build(counts);
    EXPECT_EQ(one.t.bits[0], 1);
    EXPECT_EQ(one.t.nb_syms, 1);
    EXPECT_EQ(one.syms[0], 7);

    counts.assign(12, 0);
    for (int i = 0; i < 4; ++i) counts[size_t(i)] = 3;
    Table equal = Build(counts);
    // Four equal counts give three 2-bit codes and one 3-bit code, a Kraft sum of 3/4 + 1/8 = 7/8,
    // which leaves room so no code is all ones.
    EXPECT_EQ(equal.t.bits[1], 3);
    EXPECT_EQ(equal.t.bits[2], 1);
    const std::vector<uint8_t> order(equal.syms, equal.syms + 4);
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3, 0}));

    counts.assign(12, 1);
    Table flat = Build(counts);
    // Twelve equal counts give symbols 9 to 11 three bits and the first nine four bits, a Kraft
    // sum of 3/8 + 9/16 = 15/16.
    for (int s = 0; s < 12; ++s) EXPECT_EQ(flat.lengths[size_t(s)], s >= 9 ? 3 : 4) << s;

    // Powers of two need codes longer than 16 bits before the limit.
    counts.assign(256, 0);
    for (int i = 0; i < 18; ++i) counts[size_t(i)] = uint64_t(1) << i;
    Table deep = Build(counts);
    EXPECT_EQ(deep.count, 18);
    EXPECT_GT(deep.t.bits[15], 0);
    EXPECT_LT(deep.kraft, 1.0);

    // Random counts, including very skewed ones: always a complete set of
    // codes of at most 16 bits, no code all ones, every used symbol coded.
    std::mt19937 rng(9);
    for (int round = 0; round < 3000; ++round) {
        const int n = round % 2 ? 12 : 256;
        counts.assign(size_t(n), 0);
        const int used = 1 + int(rng() % unsigned(n));
        for (int i = 0; i < used; ++i) {
            // Every third round uses powers of two up to 2^39 to force very skewed trees.
            counts[rng() % unsigned(n)] = round % 3 == 0 ? uint64_t(1) << (rng() % 40) : 1 + rng() % 1000;
        }
        Table t = Build(counts);
        int nonzero = 0;
        for (int s = 0; s < n; ++s) {
            nonzero += counts[size_t(s)] != 0;
            EXPECT_EQ(counts[size_t(s)] != 0, t.lengths[size_t(s)] != 0);
        }
        ASSERT_EQ(t.count, nonzero);
        ASSERT_EQ(t.t.nb_syms, nonzero);
        ASSERT_LT(t.kraft, 1.0);
    }
}

Quantizer MakeQuantizer(uint8_t value, int bias, uint32_t* codes)
{
    Quantizer q;
    std::memset(q.quant, value, 64);
    std::memset(q.min_quant, 1, 64);
    sjpeg::FinalizeQuantMatrix(&q, bias);
    q.codes = codes;
    return q;
}

TEST(SjpegKernels, QuantiserConstantsAndLevels)
{
    Quantizer one = MakeQuantizer(1, 120, nullptr);
    // Pins the derived constants: iquant is 65535 for step 1 and 4096, that is 2^16 / 16, for step
    // 16. For step 16 the AC bias stays 120 with qthresh 136, while entry 0 gets 128 for both.
    EXPECT_EQ(one.iquant[5], 65535);
    EXPECT_EQ(one.bias[5], 8);
    EXPECT_EQ(one.qthresh[5], 9);
    Quantizer q16 = MakeQuantizer(16, 120, nullptr);
    EXPECT_EQ(q16.iquant[5], 4096);
    EXPECT_EQ(q16.bias[5], 120);
    EXPECT_EQ(q16.qthresh[5], 136);
    EXPECT_EQ(q16.bias[0], 128);
    EXPECT_EQ(q16.qthresh[0], 128);

    Quantizer q10 = MakeQuantizer(10, 120, nullptr);
    int16_t block[64] = {};
    // Inputs are in x16 units, so step 10 is 160: 560 / 160 = 3.5 comes out as magnitude 3, and
    // 128 / 160 = 0.8 as magnitude 1, as the sizes below show.
    block[sjpeg::kZigzagOrder[1]] = -35 * 16;
    block[sjpeg::kZigzagOrder[2]] = 35 * 16;
    block[sjpeg::kZigzagOrder[63]] = 8 * 16;
    DCTCoeffs out;
    RunLevel runs[64];
    EXPECT_EQ(sjpeg::QuantizeBlock(block, 0, &q10, &out, runs), 0);
    ASSERT_EQ(out.nb_coeffs, 3);
    // level holds the value's bits above its 4-bit size. -3 and +3 are both size 2; -3 is coded as
    // 00 and +3 as 11, the JPEG form for negatives.
    EXPECT_EQ(runs[0].level, (0 << 4) | 2);
    EXPECT_EQ(runs[1].level, (3 << 4) | 2);
    // The third coefficient sits at zigzag 63, after the one at 2, so 60 zeros run between them.
    EXPECT_EQ(runs[2].run, 60);
    EXPECT_EQ(out.last, 63);
}

TEST(SjpegKernels, TrellisDropsWhatDoesNotPay)
{
    // Canonical codes of the standard luma AC table.
    uint32_t codes[256] = {};
    const HuffmanTable& t = sjpeg::kStandardTables[2];
    uint32_t code = 0;
    for (int len = 1, k = 0; len <= 16; ++len, code <<= 1) {
        // Canonical assignment: codes count up within one length and shift left once per length,
        // and each entry stores the code above its 16-bit length.
        for (int i = 0; i < t.bits[len - 1]; ++i, ++k, ++code) codes[t.syms[k]] = (code << 16) | uint32_t(len);
    }
    Quantizer q = MakeQuantizer(16, 120, codes);  // step 256 in x16 units
    DCTCoeffs out;
    RunLevel runs[64];

    int16_t zero[64] = {};
    zero[0] = 900;
    // 900 plus entry 0's bias of 128 is 1028, and 1028 / 256 truncates to the returned 4.
    EXPECT_EQ(sjpeg::TrellisQuantizeBlock(zero, 1, &q, &out, runs), 4);
    EXPECT_EQ(out.nb_coeffs, 0);
    EXPECT_EQ(out.last, 0);
    EXPECT_EQ(out.idx, 1);

    // An exact level 5 stays; a lone level 1 far down the zigzag, barely
    // above its threshold, costs more bits than the error it saves.
    int16_t block[64] = {};
    block[sjpeg::kZigzagOrder[1]] = 5 * 256;
    // Magnitude 140 is just above the threshold of 136 pinned for step 16, so plain quantisation
    // keeps it as -1, which the assert on two coefficients confirms.
    block[sjpeg::kZigzagOrder[40]] = -140;
    DCTCoeffs plain;
    RunLevel plain_runs[64];
    sjpeg::QuantizeBlock(block, 0, &q, &plain, plain_runs);
    ASSERT_EQ(plain.nb_coeffs, 2);
    sjpeg::TrellisQuantizeBlock(block, 0, &q, &out, runs);
    ASSERT_EQ(out.nb_coeffs, 1);
    EXPECT_EQ(out.last, 1);
    EXPECT_EQ(runs[0].run, 0);
    EXPECT_EQ(runs[0].level, (5 << 4) | 3);

    // A large coefficient keeps its rounded level or the one-bit-shorter one.
    std::mt19937 rng(2);
    for (int round = 0; round < 200; ++round) {
        int16_t b[64];
        for (auto& v : b) v = int16_t(int(rng() % 4001) - 2000);
        sjpeg::QuantizeBlock(b, 0, &q, &plain, plain_runs);
        sjpeg::TrellisQuantizeBlock(b, 0, &q, &out, runs);
        EXPECT_LE(out.nb_coeffs, plain.nb_coeffs);
        int pos = 0;
        for (int i = 0; i < out.nb_coeffs; ++i) {
            pos += runs[i].run + 1;
            ASSERT_LE(pos, 63);
            const int c = b[sjpeg::kZigzagOrder[pos]];
            const int a = c < 0 ? -c : c;
            const int size = runs[i].level & 15;
            // Recomputes the plain rounded level with entry 1's bias and iquant, which equal every
            // AC entry's here; a = 1000 gives 1120 * 4096 >> 20 = 4.
            const int rounded = (std::min(a + q.bias[0 + 1], 32767) * q.iquant[1]) >> 20;
            EXPECT_TRUE(size == sjpeg::BitLength(uint32_t(rounded)) ||
                        size == sjpeg::BitLength(uint32_t(rounded)) - 1);
        }
        EXPECT_EQ(pos, out.last);
    }
}

// A uniform grey 400 by 400 image is expected to give kYuv400 with risk 0. A 399 by 399 grey, a
// 5000 by 1 grey and a 400 by 400 image with red 250 are expected to give kYuv420. The fourth
// argument is the row stride in bytes.
TEST(SjpegKernels, SamplingAnalysis)
{
    auto grey = [](int w, int h) { return std::vector<uint8_t>(size_t(w) * h * 3, 17); };
    std::vector<uint8_t> g400 = grey(400, 400), g399 = grey(399, 399), line = grey(5000, 1);
    int risk = 9;
    EXPECT_EQ(sjpeg::ChooseYuvMode(g400.data(), 400, 400, 1200, &risk), sjpeg::kYuv400);
    EXPECT_EQ(risk, 0);
    EXPECT_EQ(sjpeg::ChooseYuvMode(g399.data(), 399, 399, 1197, nullptr), sjpeg::kYuv420);
    EXPECT_EQ(sjpeg::ChooseYuvMode(line.data(), 5000, 1, 15000, nullptr), sjpeg::kYuv420);
    std::vector<uint8_t> red = g400;
    for (size_t i = 0; i < red.size(); i += 3) red[i] = 250;
    EXPECT_EQ(sjpeg::ChooseYuvMode(red.data(), 400, 400, 1200, nullptr), sjpeg::kYuv420);
}

TEST(SjpegKernels, SharpConversionOfGreyIsNeutral)
{
    for (int size : {4, 5, 33}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> rgb(size_t(size) * size * 3);
        // All three bytes of a pixel share one value, so every pixel is grey.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i / 3) * 7 % 256);
        const int half = (size + 1) / 2;
        std::vector<uint8_t> y(size_t(size) * size), u(size_t(half) * half), v(u.size());
        sjpeg::ConvertSharpYuv(rgb.data(), size, size, 3 * size, y.data(), u.data(), v.data());
        for (size_t i = 0; i < u.size(); ++i) {
            EXPECT_EQ(u[i], 128);
            EXPECT_EQ(v[i], 128);
        }
        for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], rgb[3 * i], 1);
    }
}

}  // namespace
