// Which matrices adaptive quantisation writes: the encoder's own output, read
// back by the JPEG library, against the library's answer about them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jpeg_fixture.h"
#include "sjpeg.h"

namespace {

constexpr int kW = 96, kH = 64;

enum class Content { noise, gradient, flat };

std::vector<uint8_t> Picture(Content c)
{
    std::vector<uint8_t> rgb(size_t(kW) * kH * 3);
    std::mt19937 rng(11);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &rgb[(size_t(y) * kW + x) * 3];
            for (int ch = 0; ch < 3; ++ch) {
                switch (c) {
                case Content::noise: p[ch] = uint8_t(rng()); break;
                case Content::gradient: p[ch] = uint8_t((x * 255 / (kW - 1) + y * (ch + 1) * 40 / kH) & 255); break;
                case Content::flat: p[ch] = uint8_t(120 + 10 * ch); break;
                }
            }
        }
    }
    return rgb;
}

// Each entry as the encoder starts from it: `param`'s own, raised to the limit
// matrix (taken at tolerance 0) when limits are on.
void StartMatrices(const sjpeg::EncoderParam& param, uint8_t out[2][64])
{
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; ++i) {
            out[t][i] = std::max<uint8_t>({1, param.quant[t][i], param.use_min_quant ? param.min_quant[t][i] : uint8_t(1)});
        }
    }
}

}  // namespace

TEST(SjpegAdaptiveQuantization, WrittenMatricesAreKnownAndNothingBeyondTheirReach)
{
    struct Setting {
        int yuv_mode;
        int qdelta_luma, qdelta_chroma;
        bool limit;  // lower limits at the matrices themselves: entries only rise
    };
    // The wide upward limits are capped by the encoder at its reach of 12.
    const Setting settings[] = {
        {sjpeg::kYuv420, 12, 1, false},
        {sjpeg::kYuv400, 12, 1, false},
        {sjpeg::kYuv444, 40, 30, false},
        {sjpeg::kYuv420, 12, 1, true},
    };
    int moved_cases = 0, cases = 0;
    for (const Content content : {Content::noise, Content::gradient, Content::flat}) {
        const std::vector<uint8_t> rgb = Picture(content);
        for (const float quality : {30.f, 70.f, 80.f, 90.f}) {
            for (const Setting& s : settings) {
                SCOPED_TRACE(testing::Message() << "content " << int(content) << " quality " << quality
                                                << " mode " << s.yuv_mode << " up " << s.qdelta_luma
                                                << " limit " << s.limit);
                sjpeg::EncoderParam p(quality);
                p.yuv_mode = s.yuv_mode;
                p.qdelta_max_luma = s.qdelta_luma;
                p.qdelta_max_chroma = s.qdelta_chroma;
                p.use_trellis = true;
                p.LimitToCurrentMatrices(s.limit, 0);
                std::string out;
                ASSERT_TRUE(sjpeg::Encode(rgb.data(), kW, kH, kW * 3, p, &out));
                const jpeg_fixture::Decoded d = jpeg_fixture::read(out);
                ASSERT_TRUE(d.ok);
                const int tables = s.yuv_mode == sjpeg::kYuv400 ? 1 : 2;
                ASSERT_EQ(d.components.size(), size_t(tables == 1 ? 1 : 3));
                uint8_t written[2][64] = {};
                for (int t = 0; t < tables; ++t) {
                    for (int i = 0; i < 64; ++i) written[t][i] = uint8_t(d.components[t].quant[i]);
                }
                uint8_t start[2][64];
                StartMatrices(p, start);
                const bool moved = std::memcmp(written, start, size_t(tables) * 64) != 0;
                ++cases;
                moved_cases += moved;
                // Unmoved matrices are any encoder's at that quality, so they say no.
                EXPECT_EQ(sjpeg::MatricesAdaptedFromQuality(written, p), moved);
                EXPECT_FALSE(sjpeg::MatricesAdaptedFromQuality(start, p));

                // The plain matrices of a neighbouring quality.
                uint8_t other[2][64];
                sjpeg::QualityMatrix(quality + 5.f, 0, other[0]);
                sjpeg::QualityMatrix(quality + 5.f, 1, other[1]);
                EXPECT_FALSE(sjpeg::MatricesAdaptedFromQuality(other, p));

                // One entry just beyond the reach (12 below, never under the
                // lower limit; the upward limit capped at 12) or one of the
                // entries never moved (DC, natural indices 1 and 8), moved.
                for (int t = 0; t < tables; ++t) {
                    const int up = std::min(12, t == 0 ? s.qdelta_luma : s.qdelta_chroma);
                    for (const int i : {2, 9, 27, 63}) {
                        const int low = s.limit ? start[t][i] : std::max(1, start[t][i] - 12);
                        const int high = std::min(255, start[t][i] + up);
                        for (const int v : {low - 1, high + 1}) {
                            if (v < 1 || v > 255) continue;
                            uint8_t pushed[2][64];
                            std::memcpy(pushed, written, sizeof(pushed));
                            pushed[t][i] = uint8_t(v);
                            EXPECT_FALSE(sjpeg::MatricesAdaptedFromQuality(pushed, p)) << "table " << t << " entry " << i << " at " << v;
                        }
                    }
                    for (const int i : {0, 1, 8}) {
                        uint8_t pushed[2][64];
                        std::memcpy(pushed, written, sizeof(pushed));
                        pushed[t][i] = uint8_t(start[t][i] < 255 ? start[t][i] + 1 : 254);
                        EXPECT_FALSE(sjpeg::MatricesAdaptedFromQuality(pushed, p)) << "table " << t << " entry " << i;
                    }
                }
            }
        }
    }
    // Most encodings move some entry, so the yes answers are tested too.
    EXPECT_GT(moved_cases * 2, cases);

    // Without adaptive quantisation the encoder moves nothing.
    sjpeg::EncoderParam p(80.f);
    uint8_t near[2][64];
    StartMatrices(p, near);
    near[0][9] = uint8_t(near[0][9] + 1);
    EXPECT_TRUE(sjpeg::MatricesAdaptedFromQuality(near, p));
    p.adaptive_quantization = false;
    EXPECT_FALSE(sjpeg::MatricesAdaptedFromQuality(near, p));
}
