// The exact pixels a lossless result is checked against, held small: a large
// image is deflated in pieces, and a check unpacks one piece at a time.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "deflator.h"
#include "pixel_reference.h"
#include "memory_failures.h"

namespace {

// Keeps an RGBA image for exact comparison: a copy of at most plain_limit bytes is stored as it
// is, and a larger one is split into pieces of piece_bytes that are each deflated on their own.
// bytes() inflates the one piece a span lies in and keeps it in unpacked_ until a span in another
// piece is asked for, and unpack() rebuilds the whole image by reading it piece by piece.
struct deflator_deleter {
    void operator()(deflator* d) const { deflator_free(d); }
};

struct raw_inflater {
    z_stream zs{};
    bool open = false;
    // Routes zlib's allocations through the noting allocator. inflateEnd runs only once open is
    // set, so every early return frees the stream.
    raw_inflater()
    {
        zs.zalloc = noting_zalloc;
        zs.zfree = noting_zfree;
    }
    ~raw_inflater()
    {
        if (open) inflateEnd(&zs);
    }
};

}  // namespace

rgba_reference::rgba_reference(const std::vector<uint8_t>& rgba) : size_(rgba.size())
{
    if (size_ <= plain_limit) {
        plain_ = rgba;
        return;
    }
    std::unique_ptr<deflator, deflator_deleter> handle(deflator_alloc(1));
    if (!handle) throw std::bad_alloc();
    // One output buffer sized for a full piece serves every piece; each piece keeps only its own
    // compressed length.
    std::vector<uint8_t> packed(deflator_bound(handle.get(), piece_bytes));
    for (uint64_t offset = 0; offset < size_; offset += piece_bytes) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece_bytes, size_ - offset));
        const size_t got = deflator_compress(handle.get(), rgba.data() + offset, n, packed.data(), packed.size());
        if (got == 0) throw std::runtime_error("deflator fault");  // the bound always suffices
        pieces_.emplace_back(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(got));
    }
}

const uint8_t* rgba_reference::bytes(uint64_t offset, uint64_t n) const
{
    if (offset > size_ || n > size_ - offset) return nullptr;
    if (pieces_.empty()) return plain_.data() + offset;
    const uint64_t index = offset / piece_bytes;
    // Example: offset 4194300 with n 8 is in piece 0, where only 4 bytes remain, so the span is
    // refused.
    if (n > (index + 1) * piece_bytes - offset) return nullptr;  // a span never crosses pieces
    if (index != unpacked_index_) {
        // Cleared first, so a failed inflate leaves no piece marked as held.
        unpacked_index_ = UINT64_MAX;
        const uint64_t want = std::min<uint64_t>(piece_bytes, size_ - index * piece_bytes);
        unpacked_.resize(static_cast<size_t>(want));
        raw_inflater in;
        // Negative window bits read a raw deflate stream with no zlib header or checksum.
        if (inflateInit2(&in.zs, -15) != Z_OK) return nullptr;
        in.open = true;
        const std::vector<uint8_t>& piece = pieces_[static_cast<size_t>(index)];
        in.zs.next_in = const_cast<uint8_t*>(piece.data());
        in.zs.avail_in = static_cast<uInt>(piece.size());
        in.zs.next_out = unpacked_.data();
        in.zs.avail_out = static_cast<uInt>(unpacked_.size());
        if (inflate(&in.zs, Z_FINISH) != Z_STREAM_END || in.zs.avail_out != 0) return nullptr;
        unpacked_index_ = index;
    }
    return unpacked_.data() + (offset - index * piece_bytes);
}

bool rgba_reference::unpack(std::vector<uint8_t>& out) const
{
    if (pieces_.empty()) {
        out = plain_;
        return true;
    }
    out.resize(static_cast<size_t>(size_));
    // Each span is exactly one piece, so bytes() never refuses it for crossing a piece boundary.
    for (uint64_t offset = 0; offset < size_; offset += piece_bytes) {
        const uint64_t n = std::min<uint64_t>(piece_bytes, size_ - offset);
        const uint8_t* from = bytes(offset, n);
        if (!from) return false;
        std::memcpy(out.data() + offset, from, static_cast<size_t>(n));
    }
    return true;
}
