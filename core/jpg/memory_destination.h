#pragma once
// A growing in-memory destination for the JPEG compressor whose buffer is
// owned by the caller's record, so it can be released on every path,
// including after the library jumped out of a compression half way.
// Internal to this folder.
#include <cstddef>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

struct memory_destination {
    jpeg_destination_mgr pub;  // first member: the library sees only this
    unsigned char* buffer;     // malloc'd; owned by whoever owns the record
    size_t capacity;
    size_t size;               // bytes written, valid after jpeg_finish_compress
};

// Points cinfo at *dest, which must be zero-initialised or previously
// released. The buffer grows by doubling; running out of memory is a
// library error.
void use_memory_destination(jpeg_compress_struct* cinfo, memory_destination* dest);

// Frees the buffer and resets the record.
void release_memory_destination(memory_destination* dest);
