// Size-count trials: each candidate's size equals finishing a full copy of the
// running stream with it, and the stream afterwards is exactly as before.
#include <gtest/gtest.h>

#include "helpers.h"

using namespace zdtest;

namespace {

void dummy_out(z_stream* zs, uint8_t* byte)
{
    zs->next_out = byte;
    zs->avail_out = 0xffffffffu;
}

}  // namespace

TEST(ZdeflateCountTrial, EqualsFinishingACopyAndLeavesTheStreamAsItWas)
{
    struct Shape {
        size_t row_len;
        size_t rows;
    };
    // Short rows keep the held-back lookahead large against the row; long
    // inputs slide the window during trials.
    for (const Shape shape : {Shape{5, 30000}, Shape{901, 120}}) {
        const Bytes rows = random_bytes(shape.row_len * shape.rows, 3);
        Bytes alt = filtered_rows(static_cast<unsigned>(shape.row_len), static_cast<unsigned>(shape.rows), 1, 4);
        alt.resize(rows.size());
        for (const Params& p : {Params{1, -15, 9, Z_RLE}, Params{9, -15, 9, Z_FILTERED}, Params{1, -9, 9, Z_RLE}}) {
            SCOPED_TRACE("row " + std::to_string(shape.row_len) + " level " + std::to_string(p.level) +
                         " window " + std::to_string(p.window_bits));
            z_stream running, untouched, copy;
            init_stream(&running, p);
            init_stream(&untouched, p);
            ASSERT_EQ(deflateTune(&running, 4, 32, 32, 25), Z_OK);
            ASSERT_EQ(deflateTune(&untouched, 4, 32, 32, 25), Z_OK);
            ASSERT_EQ(deflateCopy(&copy, &running, 1), Z_OK);
            uint8_t byte = 0;
            // Every row of the long shape, every 97th of the short one (the
            // reference copy costs the whole window each time).
            const size_t every = shape.row_len < 100 ? 97 : 1;
            for (size_t y = 0; y < shape.rows; ++y) {
                // Rows take turns between random and filtered-looking data.
                const uint8_t* row = (y % 3 ? rows.data() : alt.data()) + y * shape.row_len;
                if (y % every == 0) {
                    const uint8_t* other = alt.data() + y * shape.row_len;
                    for (const uint8_t* candidate : {row, other}) {
                        uLong size = 0;
                        ASSERT_EQ(deflateCountTrial(&running, candidate, static_cast<uInt>(shape.row_len), &size),
                                  Z_OK);
                        ASSERT_EQ(deflateCopy(&copy, &running, 0), Z_OK);
                        copy.next_in = const_cast<uint8_t*>(candidate);
                        copy.avail_in = static_cast<uInt>(shape.row_len);
                        dummy_out(&copy, &byte);
                        ASSERT_EQ(deflateCount(&copy, Z_FINISH), Z_STREAM_END);
                        ASSERT_EQ(size, copy.total_out) << "row " << y;
                    }
                } else {
                    uLong size = 0;
                    ASSERT_EQ(deflateCountTrial(&running, row, static_cast<uInt>(shape.row_len), &size), Z_OK);
                }
                for (z_stream* zs : {&running, &untouched}) {
                    zs->next_in = const_cast<uint8_t*>(row);
                    zs->avail_in = static_cast<uInt>(shape.row_len);
                    dummy_out(zs, &byte);
                    ASSERT_EQ(deflateCount(zs, Z_NO_FLUSH), Z_OK);
                }
            }
            for (z_stream* zs : {&running, &untouched}) {
                dummy_out(zs, &byte);
                ASSERT_EQ(deflateCount(zs, Z_FINISH), Z_STREAM_END);
            }
            EXPECT_EQ(running.total_in, untouched.total_in);
            EXPECT_EQ(running.total_out, untouched.total_out);
            deflateEnd(&copy);
            deflateEnd(&running);
            deflateEnd(&untouched);
        }
    }
}

TEST(ZdeflateCountTrial, RefusedOutsideTheCountingDomain)
{
    const uint8_t data[4] = {1, 2, 3, 4};
    uLong size = 0;
    z_stream wrapped;
    init_stream(&wrapped, Params{6, 15, 8, Z_DEFAULT_STRATEGY});
    EXPECT_EQ(deflateCountTrial(&wrapped, data, 4, &size), Z_STREAM_ERROR);
    z_stream raw;
    init_stream(&raw, Params{6, -15, 8, Z_DEFAULT_STRATEGY});
    EXPECT_EQ(deflateCountTrial(&raw, data, 4, nullptr), Z_STREAM_ERROR);
    EXPECT_EQ(deflateCountTrial(&raw, nullptr, 4, &size), Z_STREAM_ERROR);
    EXPECT_EQ(deflateCountTrial(nullptr, data, 4, &size), Z_STREAM_ERROR);
    ASSERT_EQ(deflateCountTrial(&raw, data, 4, &size), Z_OK);
    ASSERT_EQ(deflateCountTrial(&raw, nullptr, 0, &size), Z_OK);  // finishing an empty stream
    EXPECT_GT(size, 0u);
    // A copy made after trials owns no journal of the source: both end cleanly.
    z_stream copy;
    ASSERT_EQ(deflateCopy(&copy, &raw, 1), Z_OK);
    ASSERT_EQ(deflateCountTrial(&copy, data, 4, &size), Z_OK);
    deflateEnd(&copy);  // unfinished streams end with Z_DATA_ERROR
    deflateEnd(&raw);
    deflateEnd(&wrapped);
}
