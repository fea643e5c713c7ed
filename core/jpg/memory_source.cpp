// A memory source that serves the stream in file-sized pieces.
#include "memory_source.h"

namespace {

// The piece a file source reads at a time.
constexpr size_t piece_size = 4096;

struct memory_source {
    jpeg_source_mgr pub;  // first member: the library sees only this
    const JOCTET* data;
    size_t size;
    size_t served;  // bytes handed to the library so far
};

const JOCTET fake_end[2] = {0xFF, JPEG_EOI};

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<memory_source*>(cinfo->src);
    if (src->served >= src->size) {
        // A stream cut short ends with an inserted end marker, as a file's does.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->pub.next_input_byte = fake_end;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    const size_t n = src->size - src->served < piece_size ? src->size - src->served : piece_size;
    src->pub.next_input_byte = src->data + src->served;
    src->pub.bytes_in_buffer = n;
    src->served += n;
    return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count)
{
    if (count <= 0) return;
    size_t left = size_t(count);
    while (left > cinfo->src->bytes_in_buffer) {
        left -= cinfo->src->bytes_in_buffer;
        (void)fill_input_buffer(cinfo);
    }
    cinfo->src->next_input_byte += left;
    cinfo->src->bytes_in_buffer -= left;
}

void term_source(j_decompress_ptr) {}

}  // namespace

void use_memory_source(jpeg_decompress_struct* cinfo, const uint8_t* data, size_t size)
{
    cinfo->src = static_cast<jpeg_source_mgr*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(memory_source)));
    auto* src = reinterpret_cast<memory_source*>(cinfo->src);
    src->pub.init_source = init_source;
    src->pub.fill_input_buffer = fill_input_buffer;
    src->pub.skip_input_data = skip_input_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = term_source;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->data = data;
    src->size = size;
    src->served = 0;
}
