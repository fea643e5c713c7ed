// Exact bytes and return codes of our deflate streams at their edges: headers,
// empty streams, argument checks, end of stream, flush modes, bounds, tuning.

#include "helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zdtest;

namespace {

Bytes header_of(int level, int strategy, int window_bits)
{
    const Bytes z = compress({}, Params{level, window_bits, 8, strategy});
    return Bytes(z.begin(), z.begin() + 2);
}

TEST(ZdeflateStream, EmptyStreamsAreExactBytes)
{
    struct Case {
        Params p;
        Bytes expected;
    } cases[] = {
        {{9, -15, 8, 0}, {0x03, 0x00}},                      // one empty fixed-code last block
        {{1, -15, 8, 0}, {0x03, 0x00}},
        {{0, -15, 8, 0}, {0x01, 0x00, 0x00, 0xff, 0xff}},    // one empty stored last block
        {{6, 15, 8, 0}, {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.p.level));
        EXPECT_EQ(compress({}, c.p), c.expected);
    }
}

// Level 0 stores a block while its bytes are still in the window, and codes
// it with the fixed codes once the window has moved past its start.
TEST(ZdeflateStream, LevelZeroStoresOnlyWhatIsStillInTheWindow)
{
    const Bytes runs(60000, 'a');
    // A 512-byte window and 127 symbols a block: a block of long matches spans
    // far more than the window, so its start has left it when it is flushed.
    const Bytes coded = compress(runs, Params{0, -9, 1, 0});
    EXPECT_LT(coded.size(), runs.size() / 20);
    bool ok = false;
    EXPECT_EQ(inflate_all(coded, true, &ok), runs);
    EXPECT_TRUE(ok);

    // Text in a large window is one stored last block: header bits 001 padded
    // to a byte, then the length 1000 and its complement, then the bytes.
    const Bytes text = text_bytes(1000, 5);
    const Bytes stored = compress(text, Params{0, -15, 8, 0});
    ASSERT_EQ(stored.size(), text.size() + 5);
    EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 5), (Bytes{0x01, 0xe8, 0x03, 0x17, 0xfc}));
    EXPECT_EQ(Bytes(stored.begin() + 5, stored.end()), text);
}

TEST(ZdeflateStream, ZlibHeaderCarriesWindowAndLevelBits)
{
    struct Case {
        int level, strategy, window_bits;
        uint8_t cmf, flg;
    } cases[] = {
        {0, 0, 15, 0x78, 0x01}, {1, 0, 15, 0x78, 0x01}, {2, 0, 15, 0x78, 0x5e}, {5, 1, 15, 0x78, 0x5e},
        {6, 0, 15, 0x78, 0x9c}, {-1, 0, 15, 0x78, 0x9c}, {7, 0, 15, 0x78, 0xda}, {9, 1, 15, 0x78, 0xda},
        {9, 2, 15, 0x78, 0x01}, {6, 3, 15, 0x78, 0x01}, {4, 4, 15, 0x78, 0x01},
        {6, 0, 8, 0x18, 0x95},  // a 256-byte window is raised to 512
        {6, 0, 9, 0x18, 0x95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " strategy " + std::to_string(c.strategy));
        EXPECT_EQ(header_of(c.level, c.strategy, c.window_bits), (Bytes{c.cmf, c.flg}));
    }
}

TEST(ZdeflateStream, InitRefusesBadArguments)
{
    struct Case {
        int level, method, window_bits, mem_level, strategy;
        const char* version;
        int stream_size;
        int expected;
    } cases[] = {
        {6, 8, 15, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_OK},
        {-1, 8, -8, 1, 4, "1", sizeof(z_stream), Z_OK},
        {6, 8, 15, 8, 0, "2.0", sizeof(z_stream), Z_VERSION_ERROR},
        {6, 8, 15, 8, 0, nullptr, sizeof(z_stream), Z_VERSION_ERROR},
        {6, 8, 15, 8, 0, ZDEFLATE_VERSION, 88, Z_VERSION_ERROR},
        {6, 8, 16, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},  // no gzip wrapper
        {6, 8, 31, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, -16, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, 7, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, -7, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, 0, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, INT32_MIN, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, 15, 0, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, 15, 10, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 7, 15, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {10, 8, 15, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {-2, 8, 15, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, 15, 8, 5, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
        {6, 8, 15, 8, -1, ZDEFLATE_VERSION, sizeof(z_stream), Z_STREAM_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("windowBits " + std::to_string(c.window_bits) + " memLevel " + std::to_string(c.mem_level));
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        EXPECT_EQ(deflateInit2_(&zs, c.level, c.method, c.window_bits, c.mem_level, c.strategy, c.version,
                                c.stream_size),
                  c.expected);
        if (c.expected == Z_OK) {
            EXPECT_NE(zs.state, nullptr);
            // A raw stream is busy from its start.
            EXPECT_EQ(deflateEnd(&zs), c.window_bits < 0 ? Z_DATA_ERROR : Z_OK);
        } else {
            EXPECT_EQ(zs.state, nullptr);
        }
    }
    // The version is checked before the stream pointer.
    EXPECT_EQ(deflateInit2_(nullptr, 6, 8, 15, 8, 0, "2.0", sizeof(z_stream)), Z_VERSION_ERROR);
    EXPECT_EQ(deflateInit2_(nullptr, 6, 8, 15, 8, 0, ZDEFLATE_VERSION, sizeof(z_stream)), Z_STREAM_ERROR);
    EXPECT_EQ(deflateInit_(nullptr, 6, ZDEFLATE_VERSION, sizeof(z_stream)), Z_STREAM_ERROR);
}

TEST(ZdeflateStream, CallErrorsAndEndOfStream)
{
    z_stream zs;
    init_stream(&zs, Params{6, -15, 8, 0});
    uint8_t in[100];
    std::memset(in, 'x', sizeof(in));
    uint8_t out[256];

    EXPECT_EQ(deflate(nullptr, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(deflate(&zs, 6), Z_STREAM_ERROR);
    EXPECT_EQ(deflate(&zs, -1), Z_STREAM_ERROR);
    EXPECT_EQ(zs.msg, nullptr);

    zs.next_in = in;
    zs.avail_in = sizeof(in);
    zs.next_out = nullptr;
    zs.avail_out = sizeof(out);
    EXPECT_EQ(deflate(&zs, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_STREQ(zs.msg, "stream error");

    zs.next_out = out;
    zs.avail_out = 0;
    EXPECT_EQ(deflate(&zs, Z_NO_FLUSH), Z_BUF_ERROR);
    EXPECT_STREQ(zs.msg, "buffer error");

    zs.avail_out = sizeof(out);
    EXPECT_EQ(deflate(&zs, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(zs.avail_in, 0u);
    // No input and no stronger flush: no progress possible.
    EXPECT_EQ(deflate(&zs, Z_NO_FLUSH), Z_BUF_ERROR);

    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.data_type, Z_UNKNOWN);
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);  // finishing again is harmless
    EXPECT_EQ(deflate(&zs, Z_NO_FLUSH), Z_STREAM_ERROR);
    zs.next_in = in;
    zs.avail_in = 1;
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_BUF_ERROR);
    EXPECT_EQ(deflateEnd(&zs), Z_OK);
    EXPECT_EQ(deflateEnd(&zs), Z_STREAM_ERROR);
    EXPECT_EQ(deflateEnd(nullptr), Z_STREAM_ERROR);
}

TEST(ZdeflateStream, EndingAnUnfinishedRawStreamIsADataErrorAndReleases)
{
    z_stream zs;
    init_stream(&zs, Params{9, -15, 9, 0});
    const Bytes data = text_bytes(5000, 1);
    Bytes out(10000);
    zs.next_in = const_cast<uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    ASSERT_EQ(deflate(&zs, Z_NO_FLUSH), Z_OK);
    EXPECT_EQ(deflateEnd(&zs), Z_DATA_ERROR);  // the sanitizer build checks nothing leaks
    EXPECT_EQ(zs.state, nullptr);

    // A zlib stream that has not started its header is not busy.
    init_stream(&zs, Params{9, 15, 9, 0});
    EXPECT_EQ(deflateEnd(&zs), Z_OK);
}

TEST(ZdeflateStream, FlushModesLetTheReaderCatchUp)
{
    const Bytes data = text_bytes(40000, 4);
    for (int flush : {Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK})
        for (int level : {0, 1, 3, 6, 9}) {
            SCOPED_TRACE("flush " + std::to_string(flush) + " level " + std::to_string(level));
            z_stream zs;
            init_stream(&zs, Params{level, -15, 8, 0});
            Bytes out(deflateBound(&zs, data.size()) + 1000);
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            size_t pos = 0;
            while (pos < data.size()) {
                const size_t n = std::min<size_t>(7001, data.size() - pos);
                zs.next_in = const_cast<uint8_t*>(data.data() + pos);
                zs.avail_in = static_cast<uInt>(n);
                pos += n;
                ASSERT_EQ(deflate(&zs, pos == data.size() ? Z_FINISH : flush),
                          pos == data.size() ? Z_STREAM_END : Z_OK);
                if (flush == Z_SYNC_FLUSH || flush == Z_FULL_FLUSH) {
                    // Everything so far is decodable, ending on 00 00 ff ff.
                    const size_t len = out.size() - zs.avail_out;
                    if (pos < data.size()) {
                        ASSERT_GE(len, 4u);
                        EXPECT_EQ(Bytes(out.begin() + static_cast<long>(len) - 4, out.begin() + static_cast<long>(len)),
                                  (Bytes{0x00, 0x00, 0xff, 0xff}));
                    }
                }
            }
            out.resize(out.size() - zs.avail_out);
            EXPECT_EQ(deflateEnd(&zs), Z_OK);
            bool ok = false;
            EXPECT_EQ(inflate_all(out, true, &ok), data);
            EXPECT_TRUE(ok);
        }
}

TEST(ZdeflateStream, StrategiesBeyondFilteredOnlyChangeTheHeader)
{
    const Bytes data = filtered_rows(100, 60, 3, 2);
    for (int level : {1, 2, 6, 9}) {
        const Bytes base = compress(data, Params{level, 15, 8, Z_DEFAULT_STRATEGY});
        for (int strategy : {Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            SCOPED_TRACE("level " + std::to_string(level) + " strategy " + std::to_string(strategy));
            Bytes other = compress(data, Params{level, 15, 8, strategy});
            ASSERT_EQ(other.size(), base.size());
            EXPECT_EQ(other[1], 0x01);
            other[1] = base[1];
            EXPECT_EQ(other, base);
            EXPECT_EQ(compress(data, Params{level, -15, 8, strategy}), compress(data, Params{level, -15, 8, 0}));
        }
    }
}

TEST(ZdeflateStream, TuningHoldsUntilReset)
{
    const Bytes data = text_bytes(30000, 8);
    const Bytes plain = compress(data, Params{9, -15, 9, 0});
    z_stream zs;
    init_stream(&zs, Params{9, -15, 9, 0});
    Bytes out(deflateBound(&zs, data.size()));
    auto run = [&] {
        zs.next_in = const_cast<uint8_t*>(data.data());
        zs.avail_in = static_cast<uInt>(data.size());
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
        return Bytes(out.begin(), out.begin() + static_cast<long>(zs.total_out));
    };
    ASSERT_EQ(deflateTune(&zs, 4, 32, 32, 25), Z_OK);
    const Bytes tuned = run();
    EXPECT_NE(tuned, plain);
    bool ok = false;
    EXPECT_EQ(inflate_all(tuned, true, &ok), data);
    ASSERT_EQ(deflateReset(&zs), Z_OK);
    EXPECT_EQ(run(), plain);
    EXPECT_EQ(deflateEnd(&zs), Z_OK);
    EXPECT_EQ(deflateTune(nullptr, 1, 1, 1, 1), Z_STREAM_ERROR);
    EXPECT_EQ(deflateReset(nullptr), Z_STREAM_ERROR);
}

// A length-3 repeat 10,003 bytes back, in data with no other repeated
// three-byte string, is coded as a match: an inflater with an 8 KiB window,
// made to read back through its window, must reject the stream.
TEST(ZdeflateStream, FarLengthThreeMatchIsKept)
{
    Bytes data = {'Z', 'a', 'b', 'c'};
    for (unsigned x = 0; x < 5000; x++) {
        data.push_back(static_cast<uint8_t>(0x80 | (x >> 7)));
        data.push_back(static_cast<uint8_t>(x & 0x7f));
    }
    data.insert(data.end(), {'a', 'b', 'c'});
    const Bytes z = compress(data, Params{9, -15, 8, 0});
    bool ok = false;
    EXPECT_EQ(inflate_all(z, true, &ok), data);
    EXPECT_TRUE(ok);

    z_stream is;
    std::memset(&is, 0, sizeof(is));
    ASSERT_EQ(inflateInit2(&is, -13), Z_OK);
    is.next_in = const_cast<uint8_t*>(z.data());
    is.avail_in = static_cast<uInt>(z.size());
    uint8_t byte;
    int ret;
    do {
        is.next_out = &byte;
        is.avail_out = 1;
        ret = inflate(&is, Z_NO_FLUSH);
    } while (ret == Z_OK);
    EXPECT_EQ(ret, Z_DATA_ERROR);
    inflateEnd(&is);
}

// Runs of random upper-half bytes (9 bits each with the fixed codes), each
// followed by length-3 copies of its own bytes from 17 to 32 KiB back: a
// level-0 block of these spans more than a 32 KiB window keeps, so it goes out
// with the fixed codes and comes out larger than its input.
Bytes far_triples(size_t n, uint32_t seed)
{
    const Bytes noise = random_bytes(n, seed);
    Bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const size_t start = out.size();
        for (size_t i = 0; i < 32000 && out.size() < n; i++)
            out.push_back(static_cast<uint8_t>(144 + noise[out.size()] % 112));
        for (size_t k = 0; k < 15000 && out.size() + 3 <= n; k++)
            for (size_t j = 0; j < 3; j++) out.push_back(out[start + 4 * k + j]);
        if (out.size() + 3 > n) out.resize(n, 0xff);
    }
    return out;
}

TEST(ZdeflateStream, BoundFollowsTheWindowAndMemoryLevel)
{
    const uLong n = 300000;
    const uLong complen = n + ((n + 7) >> 3) + ((n + 63) >> 6) + 5;
    const uLong tight = n + (n >> 12) + (n >> 14) + (n >> 25) + 7;
    EXPECT_EQ(deflateBound(nullptr, n), complen + 6);
    struct Case {
        int level, window_bits, mem_level;
        uLong expected;
    } cases[] = {
        {6, 15, 8, tight + 6}, {6, -15, 8, tight},      {1, 15, 8, tight + 6}, {9, -15, 8, tight},
        {6, 15, 9, complen + 6}, {6, -14, 8, complen}, {0, 15, 8, complen + 6}, {0, -15, 8, complen},
        {0, -9, 1, complen},
    };
    const Input inputs[] = {{"random", random_bytes(n, 3)}, {"far triples", far_triples(n, 5)}};
    for (const auto& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " windowBits " + std::to_string(c.window_bits) +
                     " memLevel " + std::to_string(c.mem_level));
        z_stream zs;
        init_stream(&zs, Params{c.level, c.window_bits, c.mem_level, 0});
        EXPECT_EQ(deflateBound(&zs, n), c.expected);
        EXPECT_EQ(deflateEnd(&zs), c.window_bits < 0 ? Z_DATA_ERROR : Z_OK);
        // One call into exactly the bound's room finishes the stream.
        for (const auto& in : inputs) {
            SCOPED_TRACE(in.name);
            init_stream(&zs, Params{c.level, c.window_bits, c.mem_level, 0});
            Bytes out(deflateBound(&zs, n));
            zs.next_in = const_cast<uint8_t*>(in.data.data());
            zs.avail_in = static_cast<uInt>(in.data.size());
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            const int ret = deflate(&zs, Z_FINISH);
            EXPECT_EQ(ret, Z_STREAM_END);
            out.resize(zs.total_out);
            deflateEnd(&zs);
            if (ret != Z_STREAM_END) continue;
            bool ok = false;
            EXPECT_TRUE(inflate_all(out, c.window_bits < 0, &ok) == in.data);
            EXPECT_TRUE(ok);
        }
    }
}

TEST(ZdeflateStream, EntryPointsNotOfferedRefuse)
{
    z_stream zs;
    init_stream(&zs, Params{6, 15, 8, 0});
    const uint8_t dict[4] = {1, 2, 3, 4};
    EXPECT_EQ(deflateSetDictionary(&zs, dict, 4), Z_STREAM_ERROR);
    EXPECT_EQ(deflateParams(&zs, 1, 0), Z_STREAM_ERROR);
    EXPECT_EQ(deflatePrime(&zs, 3, 1), Z_STREAM_ERROR);
    unsigned pending = 0;
    int bits = 0;
    EXPECT_EQ(deflatePending(&zs, &pending, &bits), Z_STREAM_ERROR);
    EXPECT_EQ(deflateEnd(&zs), Z_OK);

    // The deflateInit macro reaches our deflateInit_.
    std::memset(&zs, 0, sizeof(zs));
    ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
    EXPECT_EQ(deflateBound(&zs, 0), 13u);  // zlib wrapper, 32 KiB window, memory level 8
    EXPECT_EQ(deflateEnd(&zs), Z_OK);
}

}  // namespace
