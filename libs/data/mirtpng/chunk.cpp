// Chunk layout: big-endian length, four type letters, data, CRC-32 over type
// and data. Readers and the writers that append chunks to an output buffer.
#include "mirtpng.h"
#include "memory_failures.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The PNG format limits the chunk length field to 2^31 - 1.
constexpr size_t kMaxChunkLength = 0x7FFFFFFF;

uint32_t read32(const unsigned char* p)
{
    // Reads four bytes as a big-endian value, the byte order of every PNG length and CRC.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void write32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// crc32 takes a 32-bit length; chunk data are below 2^31 bytes, but be exact anyway.
uint32_t crc_of(const unsigned char* p, size_t n)
{
    // zlib's crc32 takes its length as uInt, so the data are fed in steps of at most 2^30 bytes,
    // chaining the running CRC.
    uLong crc = crc32(0L, Z_NULL, 0);
    while (n > 0) {
        uInt step = n > 0x40000000 ? 0x40000000u : uInt(n);
        crc = crc32(crc, p, step);
        p += step;
        n -= step;
    }
    return uint32_t(crc);
}

// Resizes the data to exactly size + extra bytes; the caller fills them.
unsigned grow_exact(MirtPNGBuffer* out, size_t extra, unsigned char** at)
{
    if (extra > std::numeric_limits<size_t>::max() - out->size) return MIRTPNG_ERR_SIZE_OVERFLOW;
    size_t newsize = out->size + extra;
    // At least one byte is requested, so a zero size never reaches the allocator.
    void* p = noting_realloc(out->data, newsize ? newsize : 1);
    if (!p) return MIRTPNG_ERR_MEMORY;
    out->data = static_cast<unsigned char*>(p);
    *at = out->data + out->size;
    out->size = newsize;
    // Capacity now equals size, so the next mirtpng_buffer_push_back has to reallocate.
    out->allocsize = newsize;
    return 0;
}

} // namespace

unsigned mirtpng_chunk_length(const unsigned char* chunk)
{
    return read32(chunk);
}

void mirtpng_chunk_type(char type[5], const unsigned char* chunk)
{
    std::memcpy(type, chunk + 4, 4);
    type[4] = 0;
}

bool mirtpng_chunk_type_equals(const unsigned char* chunk, const char* type)
{
    // A type string that is not exactly four characters never matches.
    if (std::strlen(type) != 4) return false;
    return std::memcmp(chunk + 4, type, 4) == 0;
}

bool mirtpng_chunk_ancillary(const unsigned char* chunk)
{
    // Bit 5 of the first type letter, set when it is lowercase, marks an ancillary chunk.
    return (chunk[4] & 0x20) != 0;
}

const unsigned char* mirtpng_chunk_data_const(const unsigned char* chunk)
{
    return chunk + 8;
}

unsigned char* mirtpng_chunk_data(unsigned char* chunk)
{
    return chunk + 8;
}

const unsigned char* mirtpng_chunk_next_const(const unsigned char* chunk)
{
    // Skips the 12 bytes of length, type and CRC plus the data; no bounds are checked, so the
    // caller must know the chunk lies inside its buffer.
    return chunk + size_t(mirtpng_chunk_length(chunk)) + 12;
}

unsigned char* mirtpng_chunk_next(unsigned char* chunk)
{
    return chunk + size_t(mirtpng_chunk_length(chunk)) + 12;
}

bool mirtpng_chunk_check_crc(const unsigned char* chunk)
{
    size_t length = mirtpng_chunk_length(chunk);
    // The CRC covers the four type bytes and the data, length + 4 bytes from chunk + 4, and is
    // compared with the four bytes stored after the data.
    return crc_of(chunk + 4, length + 4) != read32(chunk + 8 + length);
}

void mirtpng_chunk_generate_crc(unsigned char* chunk)
{
    size_t length = mirtpng_chunk_length(chunk);
    write32(chunk + 8 + length, crc_of(chunk + 4, length + 4));
}

bool mirtpng_chunk_walk_next(MirtPNGChunkWalk* walk, MirtPNGChunkRef* ref)
{
    // Stops when pos is past the input, when fewer than header_room bytes remain, or when
    // header_room is below the eight bytes needed to read length and type.
    if (walk->pos > walk->insize || walk->insize - walk->pos < walk->header_room || walk->header_room < 8)
        return false;
    const unsigned char* chunk = walk->in + walk->pos;
    ref->chunk = chunk;
    ref->offset = walk->pos;
    ref->length = mirtpng_chunk_length(chunk);
    ref->whole = ref->length + 12;
    // With insize 100, a chunk at pos 33 with length 13 spans 25 bytes, lies inside, and the next
    // step starts at 58.
    ref->inside = ref->whole <= walk->insize - walk->pos;
    ref->named = chunk[4] != 0 && chunk[5] != 0 && chunk[6] != 0 && chunk[7] != 0;
    // A chunk that runs past the buffer ends the walk after this step.
    walk->pos = ref->inside ? walk->pos + size_t(ref->whole) : walk->insize;
    return true;
}

void mirtpng_buffer_cleanup(MirtPNGBuffer* buffer)
{
    std::free(buffer->data);
    *buffer = MirtPNGBuffer{};
}

unsigned mirtpng_buffer_push_back(MirtPNGBuffer* buffer, unsigned char c)
{
    if (buffer->size == std::numeric_limits<size_t>::max()) return MIRTPNG_ERR_SIZE_OVERFLOW;
    size_t needed = buffer->size + 1;
    if (needed > buffer->allocsize) {
        // With capacity 10 and size 10, needed is 11, twice is 20, and the new capacity is 11 + 5
        // = 16; a need above twice the old capacity is met exactly, and a sum that would overflow
        // falls back to needed.
        size_t twice = buffer->allocsize > std::numeric_limits<size_t>::max() / 2 ? std::numeric_limits<size_t>::max()
                                                                                : buffer->allocsize * 2;
        size_t newalloc;
        if (needed > twice)
            newalloc = needed;
        else
            newalloc = needed + needed / 2 < needed ? needed : needed + needed / 2;
        void* p = noting_realloc(buffer->data, newalloc);
        if (!p) return MIRTPNG_ERR_MEMORY;
        buffer->data = static_cast<unsigned char*>(p);
        buffer->allocsize = newalloc;
    }
    buffer->data[buffer->size++] = c;
    return 0;
}

unsigned mirtpng_chunk_create(MirtPNGBuffer* out, size_t length, const char* type, const unsigned char* data)
{
    // A longer chunk cannot be represented in the file; never write one.
    if (length > kMaxChunkLength) return MIRTPNG_ERR_SIZE_OVERFLOW;
    // Guards length + 12 where size_t is too narrow for the first check to cover it.
    if (length > std::numeric_limits<size_t>::max() - 12) return MIRTPNG_ERR_SIZE_OVERFLOW;
    unsigned char* chunk = nullptr;
    if (unsigned error = grow_exact(out, length + 12, &chunk)) return error;
    write32(chunk, uint32_t(length));
    std::memcpy(chunk + 4, type, 4);
    // Empty data are not copied, so data may be null when length is 0.
    if (length) std::memcpy(chunk + 8, data, length);
    // The CRC goes in last, once length, type and data are in place, since it is computed from
    // them.
    mirtpng_chunk_generate_crc(chunk);
    return 0;
}

unsigned mirtpng_chunk_append(MirtPNGBuffer* out, const unsigned char* chunk)
{
    size_t total = size_t(mirtpng_chunk_length(chunk)) + 12;
    unsigned char* at = nullptr;
    if (unsigned error = grow_exact(out, total, &at)) return error;
    std::memcpy(at, chunk, total);
    return 0;
}

unsigned mirtpng_append_chunks(MirtPNGBuffer* out, const unsigned char* run, size_t runsize)
{
    size_t pos = 0;
    while (pos < runsize) {
        // A run normally ends on a chunk boundary; refuse one that does not
        // rather than read past its end.
        if (runsize - pos < 12) return MIRTPNG_ERR_CHUNK_BEYOND_END;
        // A chunk with 13 data bytes occupies 25 bytes, so pos moves from 0 to 25.
        size_t total = size_t(mirtpng_chunk_length(run + pos)) + 12;
        if (total > runsize - pos) return MIRTPNG_ERR_CHUNK_BEYOND_END;
        if (unsigned error = mirtpng_chunk_append(out, run + pos)) return error;
        pos += total;
    }
    return 0;
}

unsigned mirtpng_add_plte_chunk(MirtPNGBuffer* out, const MirtPNGColorMode* mode)
{
    // The palette holds four bytes (RGBA) per entry and PLTE takes the first three; at most 256
    // entries fit, filling 768 bytes.
    size_t n = mode->palette ? size_t(mode->palettesize > 256 ? 256 : mode->palettesize) : 0;
    unsigned char data[768];
    for (size_t i = 0; i < n; ++i) {
        data[i * 3 + 0] = mode->palette[i * 4 + 0];
        data[i * 3 + 1] = mode->palette[i * 4 + 1];
        data[i * 3 + 2] = mode->palette[i * 4 + 2];
    }
    return mirtpng_chunk_create(out, n * 3, "PLTE", data);
}

unsigned mirtpng_add_trns_chunk(MirtPNGBuffer* out, const MirtPNGColorMode* mode)
{
    unsigned char data[256];
    size_t length = 0;
    if (mode->colortype == LCT_PALETTE) {
        size_t n = mode->palette ? size_t(mode->palettesize > 256 ? 256 : mode->palettesize) : 0;
        // Trailing opaque entries are implied; stop at the last translucent one.
        while (n > 0 && mode->palette[(n - 1) * 4 + 3] == 255) --n;
        // Alphas 0, 128, 255, 255 trim to n = 2, and the chunk holds 0 and 128.
        for (size_t i = 0; i < n; ++i) data[i] = mode->palette[i * 4 + 3];
        length = n;
    } else if (mode->colortype == LCT_GREY) {
        if (mode->key_defined) {
            // The colour key is written as a 16-bit big-endian sample; RGB writes its three
            // samples in red, green, blue order.
            data[0] = uint8_t(mode->key_r >> 8);
            data[1] = uint8_t(mode->key_r);
            length = 2;
        }
    } else if (mode->colortype == LCT_RGB) {
        if (mode->key_defined) {
            const uint32_t key[3] = {mode->key_r, mode->key_g, mode->key_b};
            for (int i = 0; i < 3; ++i) {
                data[i * 2] = uint8_t(key[i] >> 8);
                data[i * 2 + 1] = uint8_t(key[i]);
            }
            length = 6;
        }
    }
    // Other colour types, or grey and RGB without a key, produce a zero-length tRNS chunk.
    return mirtpng_chunk_create(out, length, "tRNS", data);
}
