// Byte sinks, the default allocator and the bit writer with JPEG byte
// stuffing.
#include <cstdlib>
#include <cstring>
#include <new>

#include "encoder.h"
#include "memory_failures.h"

namespace sjpeg {

// MemorySink grows a buffer it owns, while Sink writes into a caller's string or vector. Commit is
// the protocol between them: the caller reports how many bytes it wrote into the room handed out
// last, asks for extra more, and gets a pointer to write them. BitWriter drives this through
// Reserve and PutBytes. Flush emits bits most significant first, inserts a zero after each 0xFF
// byte, and pads the last byte with 1 bits.
MemorySink::MemorySink(size_t expected)
{
    if (expected > 0) {
        data_ = new (std::nothrow) uint8_t[expected + 256];
        if (data_ != nullptr) capacity_ = expected + 256;
    }
}

MemorySink::~MemorySink() { delete[] data_; }

bool MemorySink::Commit(size_t used, size_t extra, uint8_t** room)
{
    length_ += used;
    if (capacity_ < length_ + extra) {
        size_t grown = 2 * capacity_;
        // Capacity doubles but always covers the request plus 256 spare bytes: at capacity 1000,
        // length 900 and extra 300, it grows to 2000.
        if (grown < length_ + extra + 256) grown = length_ + extra + 256;
        uint8_t* bigger = new (std::nothrow) uint8_t[grown];
        // On failure the old buffer and length stay intact.
        if (bigger == nullptr) return false;
        if (length_ > 0) std::memcpy(bigger, data_, length_);
        delete[] data_;
        data_ = bigger;
        capacity_ = grown;
    }
    *room = data_ + length_;
    return true;
}

bool MemorySink::Finalize() { return true; }

void MemorySink::Reset()
{
    delete[] data_;
    data_ = nullptr;
    length_ = 0;
    capacity_ = 0;
}

void MemorySink::Release(uint8_t** data, size_t* size)
{
    *data = data_;
    *size = length_;
    // The pointer is dropped before Reset, so the buffer now owned by the caller is not deleted.
    data_ = nullptr;
    Reset();
}

template <typename Container>
bool Sink<Container>::Commit(size_t used, size_t extra, uint8_t** room)
{
    position_ += used;
    try {
        container_->resize(position_ + extra);
    } catch (...) {
        return false;
    }
    if (container_->size() != position_ + extra) return false;
    *room = extra == 0 ? nullptr : reinterpret_cast<uint8_t*>(&(*container_)[0]) + position_;
    return true;
}

template <typename Container>
bool Sink<Container>::Finalize()
{
    container_->resize(position_);  // shrinking never allocates
    return true;
}

template <typename Container>
void Sink<Container>::Reset()
{
    container_->clear();
    position_ = 0;
}

template class Sink<std::string>;
template class Sink<std::vector<uint8_t>>;

std::shared_ptr<ByteSink> MakeSink(std::string* output)
{
    return std::make_shared<Sink<std::string>>(output);
}

std::shared_ptr<ByteSink> MakeSink(std::vector<uint8_t>* output)
{
    return std::make_shared<Sink<std::vector<uint8_t>>>(output);
}

void* DefaultMemory::Alloc(size_t size) { return noting_malloc(size); }
void DefaultMemory::Free(void* ptr) { std::free(ptr); }

DefaultMemory* DefaultMemory::Instance()
{
    // Stateless; shared by every encoder.
    static DefaultMemory instance;
    return &instance;
}

bool BitWriter::Reserve(size_t size)
{
    if (!sink->Commit(byte_pos, size, &buf)) return false;
    byte_pos = 0;
    return true;
}

void BitWriter::PutBytes(const uint8_t* data, size_t n)
{
    if (n == 0) return;
    std::memcpy(buf + byte_pos, data, n);
    byte_pos += n;
}

void BitWriter::Flush()
{
    while (nb_bits > 7) {
        const uint8_t byte = uint8_t(bits >> 24);
        PutByte(byte);
        if (byte == 0xFF) PutByte(0);
        bits <<= 8;
        nb_bits -= 8;
    }
    if (nb_bits > 0) {
        const int pad = 8 - nb_bits;
        // The unused low bits are set to 1. With 3 pending bits, pad = 5 ORs in 00011111.
        const uint8_t byte = uint8_t((bits >> 24) | ((1u << pad) - 1));
        PutByte(byte);
        if (byte == 0xFF) PutByte(0);
    }
    bits = 0;
    nb_bits = 0;
}

}  // namespace sjpeg
