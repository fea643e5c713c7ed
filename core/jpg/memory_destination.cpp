/*
 * Gives the JPEG compressor an output buffer in memory, held in a caller-owned record. The library
 * calls init_destination at the start of compression and empty_output_buffer each time the buffer
 * fills. At the end it calls term_destination, which records the byte count. A buffer left from an
 * earlier compression is reused until release_memory_destination frees it.
 */
#include "memory_destination.h"
#include "memory_failures.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <jerror.h>
}

namespace {

constexpr size_t initial_capacity = 64 * 1024;

memory_destination* of(j_compress_ptr cinfo)
{
    return reinterpret_cast<memory_destination*>(cinfo->dest);
}

void init_destination(j_compress_ptr cinfo)
{
    memory_destination* d = of(cinfo);
    if (d->buffer == nullptr) {
        d->buffer = static_cast<unsigned char*>(noting_malloc(initial_capacity));
        if (d->buffer == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
        d->capacity = initial_capacity;
    }
    d->size = 0;
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = d->capacity;
}

boolean empty_output_buffer(j_compress_ptr cinfo)
{
    // Called with the whole buffer full.
    memory_destination* d = of(cinfo);
    // Stops the doubling below from overflowing size_t.
    if (d->capacity > SIZE_MAX / 2) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    const size_t grown = d->capacity * 2;
    unsigned char* p = static_cast<unsigned char*>(noting_realloc(d->buffer, grown));
    if (p == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
    // The call comes with every old byte written, so output resumes at the old capacity: 64 KiB
    // grows to 128 KiB with 64 KiB free.
    d->pub.next_output_byte = p + d->capacity;
    d->pub.free_in_buffer = grown - d->capacity;
    // Set only after the null check, so an error exit leaves the record holding the earlier block
    // for release to free.
    d->buffer = p;
    d->capacity = grown;
    return TRUE;
}

void term_destination(j_compress_ptr cinfo)
{
    memory_destination* d = of(cinfo);
    d->size = d->capacity - d->pub.free_in_buffer;
}

}  // namespace

void use_memory_destination(jpeg_compress_struct* cinfo, memory_destination* dest)
{
    dest->pub.init_destination = init_destination;
    dest->pub.empty_output_buffer = empty_output_buffer;
    dest->pub.term_destination = term_destination;
    cinfo->dest = &dest->pub;
}

void release_memory_destination(memory_destination* dest)
{
    std::free(dest->buffer);
    // Zeroing leaves the record ready for use_memory_destination again.
    std::memset(dest, 0, sizeof(*dest));
}
