#pragma once
// An exact copy of a picture that lossless results are checked against.

#include <cstdint>
#include <vector>

// An exact copy of an RGBA image that a lossless result is checked against.
// Above plain_limit bytes it is held deflated (the fast compressor's level 1)
// in pieces of piece_bytes, so keeping it beside the working pixels costs
// little and a check unpacks one piece at a time.
class rgba_reference {
public:
    static constexpr uint64_t plain_limit = uint64_t{1} << 24;
    static constexpr uint64_t piece_bytes = uint64_t{1} << 22;

    rgba_reference() = default;
    // Throws std::bad_alloc when memory runs out.
    explicit rgba_reference(const std::vector<uint8_t>& rgba);
    uint64_t size() const { return size_; }
    // The image's bytes [offset, offset + n), valid until the next call; null
    // when the span leaves the image, crosses from one piece into the next,
    // or its piece does not unpack. Not for use by two threads at once.
    const uint8_t* bytes(uint64_t offset, uint64_t n) const;
    // The whole image into out; false when a piece does not unpack.
    [[nodiscard]] bool unpack(std::vector<uint8_t>& out) const;

private:
    uint64_t size_ = 0;
    std::vector<uint8_t> plain_;
    std::vector<std::vector<uint8_t>> pieces_;
    mutable std::vector<uint8_t> unpacked_;
    mutable uint64_t unpacked_index_ = UINT64_MAX;
};
