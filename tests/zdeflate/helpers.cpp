/*
 * Shared, deterministic test data and zlib drivers for the deflate tests. A xorshift generator
 * seeded per call produces random bytes, word text and PNG-style filtered rows, and make_inputs
 * gathers a fixed set of named inputs from them. init_stream zeroes and initializes a deflate
 * stream. compress drives deflate with whole, byte-at-a-time input or byte-at-a-time output.
 * inflate_all decodes a stream back for round-trip checks.
 */
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zdtest {
namespace {

// Xorshift with shifts 13, 17 and 5. A zero state stays zero forever, which is why every caller
// ORs its seed with 1.
uint32_t next(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

Bytes random_bytes(size_t n, uint32_t seed)
{
    Bytes out(n);
    uint32_t st = seed | 1;
    // Only the top byte of each state is kept.
    for (auto& b : out) b = static_cast<uint8_t>(next(st) >> 24);
    return out;
}

Bytes text_bytes(size_t n, uint32_t seed)
{
    static const char* const words[] = {"the", "quick", "brown", "fox", "jumps", "over", "a", "lazy",
                                        "dog", "image", "palette", "row", "filter", "window",
                                        "deflate", "block", "tree", "symbol", "of", "and"};
    Bytes out;
    // The longest word is 7 letters plus one separator, so 16 bytes of headroom cover the
    // overshoot that resize trims below.
    out.reserve(n + 16);
    uint32_t st = seed | 1;
    while (out.size() < n) {
        const char* w = words[next(st) % (sizeof(words) / sizeof(words[0]))];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(next(st) % 11 == 0 ? '\n' : ' ');
    }
    // Cuts the last word off mid-way so the length is exactly n.
    out.resize(n);
    return out;
}

// Rows of a smooth synthetic picture with some noise, each prefixed by a
// filter type byte and filtered with Sub or Up, as a PNG encoder would emit.
Bytes filtered_rows(unsigned width, unsigned height, unsigned channels, uint32_t seed)
{
    const size_t stride = static_cast<size_t>(width) * channels;
    Bytes pixels(stride * height);
    uint32_t st = seed | 1;
    for (unsigned y = 0; y < height; y++)
        for (unsigned x = 0; x < width; x++)
            for (unsigned c = 0; c < channels; c++)
                pixels[y * stride + x * channels + c] =
                    static_cast<uint8_t>((x * (c + 1) + y * 3) / 4 + (next(st) % 5 == 0 ? next(st) % 7 : 0));
    Bytes out;
    out.reserve((stride + 1) * height);
    for (unsigned y = 0; y < height; y++) {
        // Rows with y % 3 == 0 use Sub (type 1) and the rest use Up (type 2), so row 0 is always
        // Sub.
        const uint8_t type = y % 3 == 0 ? 1 : 2;
        out.push_back(type);
        for (size_t i = 0; i < stride; i++) {
            const uint8_t cur = pixels[y * stride + i];
            uint8_t pred = 0;
            if (type == 1)
                pred = i >= channels ? pixels[y * stride + i - channels] : 0;
            else
                pred = y > 0 ? pixels[(y - 1) * stride + i] : 0;
            // The difference wraps modulo 256, as PNG filtering does.
            out.push_back(static_cast<uint8_t>(cur - pred));
        }
    }
    return out;
}

std::vector<Input> make_inputs()
{
    std::vector<Input> in;
    in.push_back({"empty", {}});
    in.push_back({"one_byte", {'q'}});
    in.push_back({"tiny", {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'd'}});
    Bytes runs;
    // Nine runs of 9000 to 17000 equal bytes, valued 0, 31, ... 248, totalling 117000 bytes.
    for (int i = 0; i < 9; i++) runs.insert(runs.end(), static_cast<size_t>(9000 + 1000 * i), static_cast<uint8_t>(i * 31));
    in.push_back({"long_runs", runs});
    in.push_back({"random", random_bytes(70000, 7)});
    in.push_back({"text", text_bytes(70000, 11)});
    in.push_back({"filtered_rows", filtered_rows(160, 110, 4, 5)});
    return in;
}

void init_stream(z_stream* zs, const Params& p)
{
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    std::memset(zs, 0, sizeof(*zs));
    ASSERT_EQ(deflateInit2(zs, p.level, Z_DEFLATED, p.window_bits, p.mem_level, p.strategy), Z_OK);
}

Bytes compress(const Bytes& data, const Params& p, Feed feed)
{
    z_stream zs;
    init_stream(&zs, p);
    Bytes out(deflateBound(&zs, data.size()) + 64);
    static const uint8_t dummy = 0;
    // A non-null next_in is given even for empty data.
    zs.next_in = data.empty() ? const_cast<uint8_t*>(&dummy) : const_cast<uint8_t*>(data.data());
    size_t in_pos = 0;
    size_t out_pos = 0;
    // Bounds the loop if deflate stops making progress.
    for (int guard = 0;; guard++) {
        if (guard > 50000000) {
            ADD_FAILURE() << "deflate makes no progress";
            break;
        }
        const size_t in_left = data.size() - in_pos;
        zs.next_in = data.empty() ? const_cast<uint8_t*>(&dummy) : const_cast<uint8_t*>(data.data() + in_pos);
        zs.avail_in = static_cast<uInt>(feed == Feed::ByteIn ? std::min<size_t>(in_left, 1) : in_left);
        // Doubles the buffer once it is full, since byte-at-a-time output can go past
        // deflateBound's estimate in calls.
        if (out_pos + 1 > out.size()) out.resize(out.size() * 2 + 64);
        zs.next_out = out.data() + out_pos;
        zs.avail_out = static_cast<uInt>(feed == Feed::ByteOut ? 1 : out.size() - out_pos);
        // Finishing starts only once all remaining input is offered. With ByteIn that is the call
        // carrying the last byte; empty data finishes at once.
        const bool last = zs.avail_in == in_left;
        const uInt avail_in = zs.avail_in;
        const uInt avail_out = zs.avail_out;
        const int ret = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        // Progress is measured from what deflate took and gave, not assumed from what was offered.
        in_pos += avail_in - zs.avail_in;
        out_pos += avail_out - zs.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK) {
            ADD_FAILURE() << "deflate returned " << ret;
            break;
        }
    }
    EXPECT_EQ(zs.total_in, data.size());
    EXPECT_EQ(zs.total_out, out_pos);
    const int end = deflateEnd(&zs);
    EXPECT_EQ(end, Z_OK);
    out.resize(out_pos);
    return out;
}

Bytes inflate_all(const Bytes& stream, bool raw, bool* ok)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    *ok = false;
    Bytes out;
    // Windows of -15 and 15 select raw or zlib-wrapped input.
    if (inflateInit2(&zs, raw ? -15 : 15) != Z_OK) return out;
    zs.next_in = const_cast<uint8_t*>(stream.data());
    zs.avail_in = static_cast<uInt>(stream.size());
    uint8_t buf[65536];
    int ret;
    // Decodes in 64 KiB pieces until inflate stops returning Z_OK. Truncated input ends the loop
    // with an error rather than Z_STREAM_END.
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof(buf);
        ret = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), buf, buf + (sizeof(buf) - zs.avail_out));
    } while (ret == Z_OK);
    *ok = ret == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return out;
}

}  // namespace zdtest
