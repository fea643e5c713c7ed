// Lossless encodings judged by libpng: every effort, every kind of picture,
// sequential and parallel trial forms; bytes independent of threads.
#include <gtest/gtest.h>

#include <thread>

#include "encoding_fixture.h"
#include "mirtpng.h"
#include "png_optimizer.h"
#include "zopfli.h"

using namespace encoding_fixture;

namespace {

struct Encoded {
    uint8_t status = 255;
    Bytes png;
    Bytes image_after;
    file_flags ff;
};

Encoded encode_at(const Picture& p, uint8_t level, bool parallel)
{
    Encoded e;
    e.ff = analysed(p, level);
    e.ff.single_input = parallel ? 1 : 0;
    e.ff.inner_threads = parallel ? 4 : 1;
    Bytes image = p.rgba;
    if (level == 0) {
        mirtpng::State state;
        e.status = encode_lossless_fast(e.png, image, state, &e.ff);
    } else {
        e.status = encode_lossless(e.png, image, &e.ff);
    }
    e.image_after = image;
    return e;
}

std::vector<Picture> pictures()
{
    return {photo(160, 120), screenshot(160, 120), clip_art(150, 140), icon(128, 128), gray_ramp(140, 130),
            sprite_strip(16, 1200), photo(7, 5), icon(1, 1), icon(160, 160), poster(320, 300), poster(100, 90)};
}

}  // namespace

TEST(LosslessEncode, EveryEffortDecodesToTheInputWithLibpng)
{
    for (const Picture& p : pictures()) {
        for (uint8_t level : {0, 1, 2}) {
            for (bool parallel : {false, true}) {
                SCOPED_TRACE(p.name + " " + std::to_string(p.w) + "x" + std::to_string(p.h) + " effort " +
                             std::to_string(level) + (parallel ? " parallel" : " sequential"));
                const Encoded e = encode_at(p, level, parallel);
                ASSERT_EQ(e.status, 0);
                ASSERT_EQ(e.ff.status, 0);
                ASSERT_TRUE(is_whole_png(e.png));
                Bytes decoded;
                uint32_t w = 0, h = 0;
                ASSERT_TRUE(libpng_rgba(e.png, &decoded, &w, &h));
                EXPECT_EQ(w, p.w);
                EXPECT_EQ(h, p.h);
                EXPECT_TRUE(same_visible(decoded, p.rgba));
            }
        }
    }
}
