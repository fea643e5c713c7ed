// Size-count mode against the bytes deflate writes, and copies that continue
// exactly as a stream fed the same bytes from the start.

#include "helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace zdtest;

namespace {

// Output buffers the counting calls must leave alone.
struct DummyOut {
    // Sentinel byte; count_stream checks afterwards that it still holds 0x5a, showing the count
    // wrote nothing.
    uint8_t byte = 0x5a;
    void attach(z_stream* zs)
    {
        zs->next_out = &byte;
        // The largest uInt, so output space can never be what stops deflateCount. The callers
        // check that neither this nor next_out moved.
        zs->avail_out = 0xffffffffu;
    }
};

// Feeds data in chunks of the given size with Z_NO_FLUSH, then Z_FINISH.
uLong count_stream(const Bytes& data, const Params& p, size_t chunk)
{
    z_stream zs;
    init_stream(&zs, p);
    DummyOut out;
    size_t pos = 0;
    for (;;) {
        // On empty data n is 0 and last is already true, so a single Z_FINISH call with no input
        // is made.
        const size_t n = std::min(chunk, data.size() - pos);
        zs.next_in = const_cast<uint8_t*>(data.data() + pos);
        zs.avail_in = static_cast<uInt>(n);
        pos += n;
        out.attach(&zs);
        const bool last = pos == data.size();
        const int ret = deflateCount(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        EXPECT_EQ(ret, last ? Z_STREAM_END : Z_OK);
        EXPECT_EQ(zs.next_out, &out.byte);
        EXPECT_EQ(zs.avail_out, 0xffffffffu);
        // Stops on an error return as well, so a failing call cannot loop forever.
        if (last || ret < 0) break;
    }
    EXPECT_EQ(out.byte, 0x5a);
    // In count mode total_out holds the size the stream would have had, not bytes actually stored.
    const uLong total = zs.total_out;
    deflateEnd(&zs);
    return total;
}

// Writes with the same chunking; returns the stream's length.
size_t write_stream(const Bytes& data, const Params& p, size_t chunk)
{
    z_stream zs;
    init_stream(&zs, p);
    // deflateBound plus slack holds the whole stream, so the final Z_FINISH call can return
    // Z_STREAM_END in one pass.
    Bytes out(deflateBound(&zs, data.size()) + 64);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    size_t pos = 0;
    for (;;) {
        const size_t n = std::min(chunk, data.size() - pos);
        zs.next_in = const_cast<uint8_t*>(data.data() + pos);
        zs.avail_in = static_cast<uInt>(n);
        pos += n;
        const bool last = pos == data.size();
        const int ret = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
        EXPECT_EQ(ret, last ? Z_STREAM_END : Z_OK);
        if (last || ret < 0) break;
    }
    const size_t total = zs.total_out;
    deflateEnd(&zs);
    bool ok = false;
    // Raw inflate of exactly total_out bytes must give back the input, proving the written length
    // is the true stream length.
    EXPECT_EQ(inflate_all(Bytes(out.begin(), out.begin() + static_cast<long>(total)), true, &ok), data);
    EXPECT_TRUE(ok);
    return total;
}

TEST(ZdeflateCount, CountsExactlyWhatDeflateWrites)
{
    const auto inputs = make_inputs();
    // Small windows and memory levels put many block boundaries and window
    // slides into each input; level 0 stores blocks while their bytes are in
    // the window and codes them once the window has moved past their start.
    const Params params[] = {{0, -15, 9, 0}, {0, -9, 1, 0}, {0, -10, 2, 1}, {1, -15, 8, 3}, {1, -9, 1, 0},
                             {2, -15, 9, 0}, {3, -11, 2, 0}, {4, -15, 1, 0}, {5, -12, 3, 1}, {6, -15, 8, 0},
                             {7, -9, 9, 0},  {8, -15, 4, 0}, {9, -15, 9, 1}, {9, -9, 1, 0}};
    // The 100000-byte chunk exceeds every input, so the stream is fed in one call; 997 splits it
    // across many Z_NO_FLUSH calls.
    for (const auto& p : params)
        for (const auto& in : inputs)
            for (size_t chunk : {size_t{100000}, size_t{997}}) {
                SCOPED_TRACE(in.name + " level " + std::to_string(p.level) + " windowBits " +
                             std::to_string(p.window_bits) + " memLevel " + std::to_string(p.mem_level) +
                             " chunk " + std::to_string(chunk));
                // Inputs are cut to 15000 bytes for memLevel 1 and to 80000 otherwise.
                const Bytes data(in.data.begin(),
                                 in.data.begin() + static_cast<long>(std::min<size_t>(in.data.size(),
                                                                                      p.mem_level == 1 ? 15000 : 80000)));
                // Params list level, windowBits, memLevel and strategy, as init_stream passes
                // them. Negative windowBits select raw deflate, the only kind counting accepts.
                EXPECT_EQ(count_stream(data, p, chunk), write_stream(data, p, chunk));
            }
}

TEST(ZdeflateCount, EmptyStreams)
{
    // An empty compressed stream is one final fixed block holding only its end code, 10 bits, so 2
    // bytes. An empty stored stream is its 3-bit header padded to a byte plus 4 length bytes, so
    // 5.
    EXPECT_EQ(count_stream({}, Params{9, -15, 8, 0}, 1), 2u);
    EXPECT_EQ(count_stream({}, Params{0, -15, 8, 0}, 1), 5u);
}

TEST(ZdeflateCount, RefusedOutsideItsDomain)
{
    const Bytes data = text_bytes(3000, 2);
    DummyOut out;
    z_stream zs;

    // A zlib-wrapped stream.
    init_stream(&zs, Params{6, 15, 8, 0});
    zs.next_in = const_cast<uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    out.attach(&zs);
    EXPECT_EQ(deflateCount(&zs, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(zs.total_in, 0u);
    EXPECT_EQ(deflateEnd(&zs), Z_OK);

    // Flush values other than Z_NO_FLUSH and Z_FINISH.
    init_stream(&zs, Params{6, -15, 8, 0});
    // 6 is a flush value zlib defines but counting does not accept.
    for (int flush : {Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK, 6}) {
        zs.next_in = const_cast<uint8_t*>(data.data());
        zs.avail_in = static_cast<uInt>(data.size());
        out.attach(&zs);
        EXPECT_EQ(deflateCount(&zs, flush), Z_STREAM_ERROR);
    }
    // None of the refused calls consumed input, so the stream is still fresh for the next step.
    EXPECT_EQ(zs.total_in, 0u);

    // Once counted, the stream may not write; a reset lifts that.
    ASSERT_EQ(deflateCount(&zs, Z_NO_FLUSH), Z_OK);
    uint8_t buf[8192];
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_ERROR);
    ASSERT_EQ(deflateReset(&zs), Z_OK);
    zs.next_in = const_cast<uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(deflateEnd(&zs), Z_OK);

    // Output still pending from writing.
    init_stream(&zs, Params{6, -15, 8, 0});
    zs.next_in = const_cast<uint8_t*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = buf;
    // One byte of room with Z_FINISH returns Z_OK with output still pending. Counting must then
    // refuse, since those bytes were never counted.
    zs.avail_out = 1;
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_OK);
    out.attach(&zs);
    EXPECT_EQ(deflateCount(&zs, Z_FINISH), Z_STREAM_ERROR);
    deflateEnd(&zs);
}

// The incremental row chooser's pattern: a running counted stream, copied
// before each candidate row, the copy fed the row and finished.
TEST(ZdeflateCopy, CopyContinuesAsAFreshStreamAndLeavesTheSourceAlone)
{
    // 40 rows of 300 RGB pixels; each row has 901 bytes, 900 samples plus the filter-type byte.
    const Bytes rows = filtered_rows(300, 40, 3, 12);
    const size_t row_len = 300 * 3 + 1;
    for (const Params& p : {Params{9, -15, 9, Z_FILTERED}, Params{1, -12, 9, Z_RLE}, Params{0, -9, 9, 0}}) {
        SCOPED_TRACE("level " + std::to_string(p.level));
        z_stream running;
        z_stream trial;
        init_stream(&running, p);
        // Both running and fresh get the same good_length, max_lazy, nice_length and max_chain.
        // Without that their match searches would differ and so would their sizes.
        ASSERT_EQ(deflateTune(&running, 4, 32, 32, 25), Z_OK);
        // A third argument of 1 allocates the copy's own buffers once. Every later copy into trial
        // passes 0 and reuses them.
        ASSERT_EQ(deflateCopy(&trial, &running, 1), Z_OK);
        DummyOut out;
        uLong last_trial_total = 0;
        for (size_t y = 0; y * row_len < rows.size(); y++) {
            const uint8_t* row = rows.data() + y * row_len;
            // Copying twice per row shows that a reused copy is fully overwritten and that the
            // earlier trial did not disturb running.
            for (int repeat = 0; repeat < 2; repeat++) {
                ASSERT_EQ(deflateCopy(&trial, &running, 0), Z_OK);
                trial.next_in = const_cast<uint8_t*>(row);
                trial.avail_in = static_cast<uInt>(row_len);
                out.attach(&trial);
                ASSERT_EQ(deflateCount(&trial, Z_FINISH), Z_STREAM_END);
                // The copy inherits running's input count, so after this row it equals all rows so
                // far.
                EXPECT_EQ(trial.total_in, (y + 1) * row_len);
                // A fresh stream tuned alike, fed every row so far at once.
                z_stream fresh;
                init_stream(&fresh, p);
                ASSERT_EQ(deflateTune(&fresh, 4, 32, 32, 25), Z_OK);
                fresh.next_in = const_cast<uint8_t*>(rows.data());
                fresh.avail_in = static_cast<uInt>((y + 1) * row_len);
                // Every 8th row writes and inflates real output, so the count is checked against
                // real bytes; the other rows compare counts only.
                if (y % 8 == 0) {
                    Bytes z(deflateBound(&fresh, fresh.avail_in) + 64);
                    fresh.next_out = z.data();
                    fresh.avail_out = static_cast<uInt>(z.size());
                    ASSERT_EQ(deflate(&fresh, Z_FINISH), Z_STREAM_END);
                    z.resize(fresh.total_out);
                    bool ok = false;
                    EXPECT_EQ(inflate_all(z, true, &ok),
                              Bytes(rows.begin(), rows.begin() + static_cast<long>((y + 1) * row_len)));
                } else {
                    out.attach(&fresh);
                    ASSERT_EQ(deflateCount(&fresh, Z_FINISH), Z_STREAM_END);
                }
                EXPECT_EQ(trial.total_out, fresh.total_out) << "row " << y;
                last_trial_total = trial.total_out;
                deflateEnd(&fresh);
            }
            // Running gets the row with Z_NO_FLUSH and is only finished after the loop.
            running.next_in = const_cast<uint8_t*>(row);
            running.avail_in = static_cast<uInt>(row_len);
            out.attach(&running);
            ASSERT_EQ(deflateCount(&running, Z_NO_FLUSH), Z_OK);
        }
        out.attach(&running);
        ASSERT_EQ(deflateCount(&running, Z_FINISH), Z_STREAM_END);
        // The last trial saw exactly the input running has now, so its finished size must match.
        EXPECT_EQ(running.total_out, last_trial_total);
        EXPECT_EQ(deflateEnd(&trial), Z_OK);
        EXPECT_EQ(deflateEnd(&running), Z_OK);
    }
}

TEST(ZdeflateCopy, CopyIsCountOnlyAndRefusesMismatchedBuffers)
{
    z_stream a;
    z_stream b;
    z_stream c;
    init_stream(&a, Params{6, -15, 8, 0});
    // The mismatched memory level makes b's buffers unfit for reuse. The refused copy must leave
    // b.state unchanged.
    init_stream(&b, Params{6, -15, 9, 0});  // other memory level
    std::memset(&c, 0, sizeof(c));

    // c was zeroed, so reuse mode 0 finds no buffers and must fail without creating a state.
    EXPECT_EQ(deflateCopy(&c, &a, 0), Z_STREAM_ERROR);  // no buffers to reuse
    EXPECT_EQ(c.state, nullptr);
    const internal_state* b_state = b.state;
    EXPECT_EQ(deflateCopy(&b, &a, 0), Z_STREAM_ERROR);
    EXPECT_EQ(b.state, b_state);
    // Copying a stream onto itself is refused in every mode, including the two-argument form.
    EXPECT_EQ(deflateCopy(&a, &a, 0), Z_STREAM_ERROR);
    EXPECT_EQ(deflateCopy(&a, &a, 1), Z_STREAM_ERROR);
    EXPECT_EQ(deflateCopy(&a, &a), Z_STREAM_ERROR);
    EXPECT_EQ(deflateCopy(nullptr, &a, 1), Z_STREAM_ERROR);
    EXPECT_EQ(deflateCopy(&c, nullptr, 1), Z_STREAM_ERROR);

    // 0x100 has low byte 0, so it asks for buffer reuse, which fails for the zeroed c just as mode
    // 0 does.
    ASSERT_EQ(deflateCopy(&c, &a, 0x100), Z_STREAM_ERROR);  // only the low byte counts
    ASSERT_EQ(deflateCopy(&c, &a, 1), Z_OK);
    uint8_t buf[64];
    c.next_out = buf;
    c.avail_out = sizeof(buf);
    // A copy made in mode 1 can only count: deflate is refused, while counting to Z_FINISH gives
    // the 2-byte empty raw stream.
    EXPECT_EQ(deflate(&c, Z_FINISH), Z_STREAM_ERROR);  // it has no symbols to write
    EXPECT_EQ(deflateCount(&c, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(c.total_out, 2u);

    deflateEnd(&a);
    deflateEnd(&b);
    deflateEnd(&c);
}

// An allocator that fails from its n-th call on.
struct FailingAlloc {
    int calls = 0;
    int fail_from = 0;
    static voidpf alloc(voidpf opaque, uInt items, uInt size)
    {
        auto* self = static_cast<FailingAlloc*>(opaque);
        // The counter rises before the test, so fail_from 3 lets calls 1 and 2 succeed and returns
        // Z_NULL from call 3 on.
        if (++self->calls >= self->fail_from) return Z_NULL;
        return std::malloc(static_cast<size_t>(items) * size);
    }
    static void release(voidpf, voidpf p) { std::free(p); }
};

TEST(ZdeflateCopy, FailedAllocationLeavesNoSharedState)
{
    // Each pass makes the copy fail at a different one of its first six allocations.
    for (int fail_from = 1; fail_from <= 6; fail_from++) {
        SCOPED_TRACE("failing allocation " + std::to_string(fail_from));
        FailingAlloc fa;
        fa.fail_from = 1000;
        z_stream src;
        std::memset(&src, 0, sizeof(src));
        src.zalloc = FailingAlloc::alloc;
        src.zfree = FailingAlloc::release;
        src.opaque = &fa;
        ASSERT_EQ(deflateInit2(&src, 6, Z_DEFLATED, -15, 8, 0), Z_OK);
        // Resetting the counter after init makes fail_from count only the copy's allocations.
        fa.calls = 0;
        fa.fail_from = fail_from;
        z_stream dest;
        std::memset(&dest, 0, sizeof(dest));
        EXPECT_EQ(deflateCopy(&dest, &src, 1), Z_MEM_ERROR);
        EXPECT_EQ(dest.state, nullptr);
        // A failed copy must leave dest with no state. deflateEnd then has nothing to free and
        // cannot release buffers still owned by src.
        EXPECT_EQ(deflateEnd(&dest), Z_STREAM_ERROR);  // nothing to release, nothing freed twice
        fa.fail_from = 1000;
        EXPECT_EQ(deflateCopy(&dest, &src, 1), Z_OK);
        // Both are raw streams that were never finished, and deflateEnd reports that as
        // Z_DATA_ERROR.
        EXPECT_EQ(deflateEnd(&dest), Z_DATA_ERROR);
        EXPECT_EQ(deflateEnd(&src), Z_DATA_ERROR);
    }
    for (int fail_from = 1; fail_from <= 6; fail_from++) {
        FailingAlloc fa;
        fa.fail_from = fail_from;
        z_stream zs;
        std::memset(&zs, 0, sizeof(zs));
        zs.zalloc = FailingAlloc::alloc;
        zs.zfree = FailingAlloc::release;
        zs.opaque = &fa;
        // Here initialization itself fails, at each of its first six allocations, and must leave
        // no state behind.
        EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 15, 8, 0), Z_MEM_ERROR);
        EXPECT_EQ(zs.state, nullptr);
        // The message is only checked from the second allocation on; a failure on the first is not
        // expected to set it.
        if (fail_from > 1) {
            EXPECT_STREQ(zs.msg, "insufficient memory");
        }
    }
}

// zlib's own two-argument copy: a writable duplicate, pending output included.
TEST(ZdeflateCopy, TwoArgumentCopyDuplicatesEverything)
{
    const Bytes data = text_bytes(50000, 21);
    z_stream a;
    init_stream(&a, Params{9, 15, 8, 0});
    Bytes out_a(deflateBound(&a, data.size()) + 64);
    a.next_in = const_cast<uint8_t*>(data.data());
    a.avail_in = 30000;
    a.next_out = out_a.data();
    // The zlib header is 2 bytes, so only the first fits and the second stays pending inside the
    // stream.
    a.avail_out = 1;  // leaves the header's second byte pending
    ASSERT_EQ(deflate(&a, Z_NO_FLUSH), Z_OK);
    ASSERT_EQ(a.total_out, 1u);
    z_stream b;
    // The two-argument copy must carry that pending byte, unlike the count-only copies above.
    ASSERT_EQ(deflateCopy(&b, &a), Z_OK);
    Bytes out_b(out_a.size());
    // Copying a's first byte into b's buffer makes the two outputs comparable in full.
    out_b[0] = out_a[0];
    b.next_out = out_b.data() + 1;
    for (z_stream* zs : {&a, &b}) {
        // next_in + avail_in still ends at byte 30000 however much was consumed. Adding 20000
        // therefore extends both streams to the whole 50000-byte input.
        zs->avail_in += 20000;
        zs->avail_out = static_cast<uInt>(out_a.size() - 1);
        ASSERT_EQ(deflate(zs, Z_FINISH), Z_STREAM_END);
    }
    EXPECT_EQ(a.total_out, b.total_out);
    out_a.resize(a.total_out);
    out_b.resize(b.total_out);
    EXPECT_EQ(out_a, out_b);
    bool ok = false;
    // The stream has a zlib wrapper, so it is inflated with raw = false.
    EXPECT_EQ(inflate_all(out_b, false, &ok), data);
    EXPECT_TRUE(ok);
    EXPECT_EQ(deflateEnd(&a), Z_OK);
    EXPECT_EQ(deflateEnd(&b), Z_OK);
}

}  // namespace
