// Inputs of more than one master block at the product's settings.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace zopfli_test;

namespace {

TEST(ZopfliLarge, OverFiveMillionBytesRoundTripsAndThreadsAgree) {
  Bytes in = filtered_rows(1500, 1000, 31);  // 4.5 MB of rows
  const Bytes t = text_bytes(700000, 32);
  in.insert(in.end(), t.begin(), t.end());
  // The input must exceed five million bytes for the test to mean anything.
  ASSERT_GT(in.size(), 5000000u);
  for (uint32_t level : {2u, 5u}) {
    // Two and eight threads must agree byte for byte. The one-thread output is not compared with
    // them; it is only checked to inflate back to the input, as the eight-thread output is.
    const Compressed one = compress(options(level, 1, 1), in);
    const Compressed two = compress(options(level, 2, 1), in);
    const Compressed eight = compress(options(level, 8, 1), in);
    ASSERT_EQ(one.status, ZOPFLI_OK);
    ASSERT_EQ(eight.status, ZOPFLI_OK);
    EXPECT_EQ(two.bytes, eight.bytes);
    for (const Compressed* c : {&one, &eight}) {
      Bytes back;
      ASSERT_TRUE(inflate_raw(c->bytes, &back)) << level;
      EXPECT_TRUE(back == in) << level;
    }
  }
}

}  // namespace
