// Our deflate's output, inflated by the system zlib, gives back the input,
// whatever the level, strategy, window, memory level and way of feeding.

#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

using namespace zdtest;

namespace {

TEST(ZdeflateRoundTrip, EveryLevelStrategyWindowAndMemoryLevel)
{
    const auto inputs = make_inputs();
    const int windows[] = {15, -15, -9, 8};
    const int mem_levels[] = {1, 9};
    for (int level = 0; level <= 9; level++)
        // Strategies 2 to 4 give the default strategy's data (checked on their own).
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED})
            for (int wb : windows)
                for (int ml : mem_levels)
                    for (const auto& in : inputs) {
                        const Params p{level, wb, ml, strategy};
                        SCOPED_TRACE(in.name + " level " + std::to_string(level) + " strategy " +
                                     std::to_string(strategy) + " windowBits " + std::to_string(wb) +
                                     " memLevel " + std::to_string(ml));
                        // The smallest memory level has 256 hash chains, so deep
                        // searches get slow: a shorter input still slides its windows.
                        const Bytes data(in.data.begin(),
                                         in.data.begin() + static_cast<long>(std::min<size_t>(
                                                               in.data.size(), ml == 1 ? 12000 : SIZE_MAX)));
                        const Bytes z = compress(data, p);
                        bool ok = false;
                        const Bytes back = inflate_all(z, wb < 0, &ok);
                        ASSERT_TRUE(ok);
                        ASSERT_EQ(back, data);
                    }
}

// Feeding one byte in at a time, or taking one byte out at a time, gives the
// very same stream as one call.
TEST(ZdeflateRoundTrip, FeedingDoesNotChangeTheStream)
{
    std::vector<Input> inputs = {{"empty", {}},
                                 {"text", text_bytes(6000, 3)},
                                 {"rows", filtered_rows(40, 30, 3, 9)},
                                 {"random", random_bytes(3000, 5)}};
    const Params params[] = {{0, -15, 8, 0}, {1, 15, 9, 3},  {2, -15, 8, 0}, {3, 15, 1, 0},
                             {5, -9, 8, 1},  {6, 15, 8, 0},  {8, -15, 9, 1}, {9, 8, 1, 0}};
    for (const auto& p : params)
        for (const auto& in : inputs) {
            SCOPED_TRACE(in.name + " level " + std::to_string(p.level) + " windowBits " +
                         std::to_string(p.window_bits));
            const Bytes one_shot = compress(in.data, p, Feed::OneShot);
            EXPECT_EQ(compress(in.data, p, Feed::ByteIn), one_shot);
            EXPECT_EQ(compress(in.data, p, Feed::ByteOut), one_shot);
            bool ok = false;
            EXPECT_EQ(inflate_all(one_shot, p.window_bits < 0, &ok), in.data);
            EXPECT_TRUE(ok);
        }
}

}  // namespace
