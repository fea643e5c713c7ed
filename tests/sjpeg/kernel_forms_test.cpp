// The SSE2 kernels against the portable ones: every kernel must give the
// same integers for the same input, including the extremes where 16-bit
// wrap and saturation decide the result. Buffers are exactly as large as a
// kernel may read, so a sanitizer build catches a read past them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder.h"

#if defined(__SSE2__)
namespace {

using sjpeg::DCTCoeffs;
using sjpeg::Quantizer;
using sjpeg::RunLevel;

// One input for every kernel: RGB bytes for the converters, int16 values
// for the block kernels (six blocks, one 4:2:0 macroblock).
struct Input {
    std::string name;
    std::vector<uint8_t> rgb;    // enough for 16 rows of 16 pixels
    std::vector<int16_t> coeffs; // 6 x 64
};

// Builds the shared inputs from fixed seeds, so each call returns the same list. Each byte pattern
// adds two inputs: the level-shifted samples, then the same samples after ForwardDct. Each word
// pattern adds one input with zeroed RGB.
std::vector<Input> MakeInputs()
{
    std::mt19937 rng(24);
    std::vector<Input> inputs;
    auto bytes = [&](const char* name, auto fn) {
        Input in;
        in.name = name;
        // 16 rows of 48 bytes, that is 16 pixels of three bytes, 768 bytes in all.
        in.rgb.resize(16 * 48);
        for (size_t i = 0; i < in.rgb.size(); ++i) in.rgb[i] = uint8_t(fn(i));
        // Level-shifted samples as the DCT sees them, and their transform
        // as the quantisers see it.
        in.coeffs.resize(6 * 64);
        // The 384 values take the first 384 bytes, each shifted into -128..127; the modulo never
        // wraps because rgb holds 768 bytes.
        for (size_t i = 0; i < in.coeffs.size(); ++i) in.coeffs[i] = int16_t(in.rgb[i % in.rgb.size()] - 128);
        inputs.push_back(in);
        in.name += " (transformed)";
        sjpeg::ForwardDct(in.coeffs.data(), 6);
        inputs.push_back(in);
    };
    bytes("all 0", [](size_t) { return 0; });
    bytes("all 255", [](size_t) { return 255; });
    bytes("alternating bytes", [](size_t i) { return (i & 1) ? 255 : 0; });
    bytes("alternating pixels", [](size_t i) { return ((i / 3) & 1) ? 255 : 0; });
    // Every 48 bytes is one 16-pixel row, so pixel parity flips per row: byte 48 is pixel 16 on
    // row 1, (16 ^ 1) & 1 = 1, giving 255.
    bytes("checkerboard", [](size_t i) { return (((i / 3) ^ (i / 48)) & 1) ? 255 : 0; });
    // rng is captured by reference, so the six inputs named "random" each get different bytes.
    for (int k = 0; k < 6; ++k) bytes("random", [&](size_t) { return rng() & 255; });
    bytes("random extremes", [&](size_t) { return (rng() & 1) ? 255 : (rng() & 1) ? 0 : 128; });

    // Values no sample can give, where the arithmetic wraps or saturates.
    auto words = [&](const char* name, auto fn) {
        Input in;
        in.name = name;
        // The converters still read rgb, so it is kept at full size, filled with zeros.
        in.rgb.assign(16 * 48, 0);
        in.coeffs.resize(6 * 64);
        for (size_t i = 0; i < in.coeffs.size(); ++i) in.coeffs[i] = int16_t(fn(i));
        inputs.push_back(in);
    };
    words("all -32768", [](size_t) { return -32768; });
    words("all 32767", [](size_t) { return 32767; });
    words("alternating -32768 32767", [](size_t i) { return (i & 1) ? 32767 : -32768; });
    // In each run of eight values the first four are -32768 and the rest 1.
    words("columns of -32768", [](size_t i) { return (i % 8 < 4) ? -32768 : 1; });
    for (int k = 0; k < 4; ++k) words("random 16-bit", [&](size_t) { return int(rng() & 0xFFFF) - 32768; });
    return inputs;
}

// Makes one quantiser per setup, with steps drawn from the setup's range and min_quant set to 1.
// FinalizeQuantMatrix then derives the remaining fields from the steps and the bias.
std::vector<Quantizer> MakeQuantizers()
{
    std::mt19937 rng(7);
    std::vector<Quantizer> qs;
    struct Setup {
        int lo, hi, bias;
    };
    // Steps fixed at 1 and at 255, a middle range, and the full range with bias 0, 255 and 1000,
    // the last well past a byte.
    const Setup setups[] = {{1, 1, 120}, {255, 255, 120}, {2, 40, 120}, {1, 255, 0}, {1, 255, 255}, {16, 16, 1000}};
    for (const Setup& s : setups) {
        Quantizer q{};
        for (int i = 0; i < 64; ++i) {
            q.quant[i] = uint8_t(s.lo + int(rng() % unsigned(s.hi - s.lo + 1)));
            q.min_quant[i] = 1;
        }
        sjpeg::FinalizeQuantMatrix(&q, s.bias);
        qs.push_back(q);
    }
    return qs;
}

using Output = std::vector<int64_t>;

// Runs one colour converter on a packed size-by-size copy and returns its blocks widened to int64
// for comparison.
template <typename Converter>
Output Convert(Converter fn, const Input& in, int size, int blocks)
{
    // Exactly `size` rows of `size` pixels, rows packed.
    const std::vector<uint8_t> rgb(in.rgb.begin(), in.rgb.begin() + size * size * 3);
    // Pre-filled with 0x5A5A, so an entry that one form writes and the other leaves untouched
    // shows up as a difference.
    std::vector<int16_t> out(size_t(blocks) * 64, 0x5A5A);
    fn(rgb.data(), size * 3, out.data());
    return Output(out.begin(), out.end());
}

// For each quantiser and block, records the returned DC value, the last, nb_coeffs and idx fields,
// the first nb_coeffs run/level pairs and the quantisation error. Blocks 0 to 5 pass b % 3, that
// is 0, 1, 2, 0, 1, 2.
Output Quantize(bool sse2, const Input& in, const std::vector<Quantizer>& qs)
{
    Output r;
    for (const Quantizer& q : qs) {
        for (int b = 0; b < 6; ++b) {
            const int16_t* blk = in.coeffs.data() + b * 64;
            DCTCoeffs c{};
            RunLevel runs[64];
            // Entries past nb_coeffs keep this fill and are never appended, so only the pairs the
            // kernel reports are compared.
            std::memset(runs, 0x5A, sizeof(runs));
            const int dc = sse2 ? sjpeg::QuantizeBlockSse2(blk, b % 3, &q, &c, runs)
                                : sjpeg::QuantizeBlock(blk, b % 3, &q, &c, runs);
            r.insert(r.end(), {dc, c.last, c.nb_coeffs, c.idx});
            for (int i = 0; i < c.nb_coeffs; ++i) r.insert(r.end(), {runs[i].run, runs[i].level});
            r.push_back(sse2 ? sjpeg::QuantizeErrorSse2(blk, &q) : sjpeg::QuantizeError(blk, &q));
        }
    }
    return r;
}

// Exact-size copies of `n` values of the input from `at`.
template <typename T>
std::vector<T> Slice(const Input& in, size_t at, size_t n)
{
    // The range must end by index 384; the largest used below is 200 + 45 = 245. Negative values
    // become uint16_t modulo 65536, so -1 is 65535.
    return std::vector<T>(in.coeffs.begin() + long(at), in.coeffs.begin() + long(at + n));
}

// The sharp conversion's steps on rows long enough for whole SSE2 steps
// and a remainder.
Output Sharp(bool sse2, const Input& in, const std::vector<Quantizer>&)
{
    Output r;
    for (int hw : {3, 9, 10, 21}) {
        // The two row inputs and the luma row come from offsets 0, 64 and 128 of the same
        // coefficients; luma and out each hold two values per hw.
        const std::vector<int16_t> near = Slice<int16_t>(in, 0, size_t(hw)), vert = Slice<int16_t>(in, 64, size_t(hw));
        const std::vector<uint16_t> luma = Slice<uint16_t>(in, 128, size_t(2 * hw));
        std::vector<uint16_t> out(size_t(2 * hw), 0x5A5A);
        (sse2 ? sjpeg::SharpUpsampleRowSse2 : sjpeg::SharpUpsampleRow)(near.data(), vert.data(), hw, luma.data(), out.data());
        r.insert(r.end(), out.begin(), out.end());
    }
    for (int n : {7, 8, 45}) {
        const std::vector<uint16_t> target = Slice<uint16_t>(in, 0, size_t(n)), rec = Slice<uint16_t>(in, 100, size_t(n));
        std::vector<uint16_t> luma = Slice<uint16_t>(in, 200, size_t(n));
        // Records both the returned value and the luma row the call updates in place.
        r.push_back((sse2 ? sjpeg::SharpUpdateLumaSse2 : sjpeg::SharpUpdateLuma)(target.data(), rec.data(), luma.data(), n));
        r.insert(r.end(), luma.begin(), luma.end());
        const std::vector<int16_t> dt = Slice<int16_t>(in, 0, size_t(n)), dr = Slice<int16_t>(in, 100, size_t(n));
        std::vector<int16_t> diff = Slice<int16_t>(in, 200, size_t(n));
        (sse2 ? sjpeg::SharpUpdateDiffSse2 : sjpeg::SharpUpdateDiff)(dt.data(), dr.data(), diff.data(), n);
        r.insert(r.end(), diff.begin(), diff.end());
    }
    return r;
}

// First checks that the dispatch table and the converter lookup hold the SSE2 functions. Then runs
// each kernel in both forms on each input and requires identical output vectors.
TEST(SjpegKernelForms, Sse2GivesThePortableResults)
{
    // The table of an x86-64 build is the SSE2 one.
    const sjpeg::Kernels& k = sjpeg::GetKernels();
    EXPECT_EQ(k.fdct, &sjpeg::ForwardDctSse2);
    EXPECT_EQ(k.quantize, &sjpeg::QuantizeBlockSse2);
    EXPECT_EQ(k.histogram, &sjpeg::StoreHistogramSse2);
    EXPECT_EQ(k.quantize_error, &sjpeg::QuantizeErrorSse2);
    EXPECT_EQ(sjpeg::ConverterForKind(1), &sjpeg::Rgb420BlockSse2);

    const std::vector<Quantizer> qs = MakeQuantizers();
    struct Kernel {
        const char* name;
        Output (*run)(bool sse2, const Input& in, const std::vector<Quantizer>& qs);
    };
    // Each entry wraps one kernel pair behind the same signature; the 16-pixel converter yields
    // six blocks, the 8-pixel ones three and one.
    const Kernel kernels[] = {
        {"4:2:0 colour", [](bool sse2, const Input& in, const std::vector<Quantizer>&) {
             return Convert(sse2 ? sjpeg::Rgb420BlockSse2 : sjpeg::Rgb420Block, in, 16, 6);
         }},
        {"4:4:4 colour", [](bool sse2, const Input& in, const std::vector<Quantizer>&) {
             return Convert(sse2 ? sjpeg::Rgb444BlockSse2 : sjpeg::Rgb444Block, in, 8, 3);
         }},
        {"grey", [](bool sse2, const Input& in, const std::vector<Quantizer>&) {
             return Convert(sse2 ? sjpeg::GreyBlockSse2 : sjpeg::GreyBlock, in, 8, 1);
         }},
        {"forward DCT", [](bool sse2, const Input& in, const std::vector<Quantizer>&) {
             // Works on a copy because the transform runs in place and the same input feeds the
             // other form.
             std::vector<int16_t> b = in.coeffs;
             (sse2 ? sjpeg::ForwardDctSse2 : sjpeg::ForwardDct)(b.data(), 6);
             return Output(b.begin(), b.end());
         }},
        {"quantise and error", Quantize},
        {"sharp 4:2:0 upsample and updates", Sharp},
        {"histogram", [](bool sse2, const Input& in, const std::vector<Quantizer>&) {
             // One Histogram on the heap, cleared; the pointer arithmetic below reads it as 64 *
             // 129 contiguous values.
             std::vector<sjpeg::Histogram> h(1);
             std::memset(h[0], 0, sizeof(sjpeg::Histogram));
             // Two calls into the same histogram, so the result of storing onto already filled
             // counts is compared, not only the first call's.
             for (int pass = 0; pass < 2; ++pass) {
                 (sse2 ? sjpeg::StoreHistogramSse2 : sjpeg::StoreHistogram)(in.coeffs.data(), h[0], 6);
             }
             return Output(&h[0][0][0], &h[0][0][0] + 64 * 129);
         }},
    };
    for (const Kernel& kernel : kernels) {
        for (const Input& in : MakeInputs()) {
            EXPECT_EQ(kernel.run(true, in, qs), kernel.run(false, in, qs)) << kernel.name << ", " << in.name;
        }
    }
}

}  // namespace
#endif
