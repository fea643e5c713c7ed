#pragma once
// The JPEG decompressor's source for a stream held in memory. Internal to
// this folder.
#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

// Points cinfo at the size bytes at data, handed out in pieces of the size a
// file source reads. Given the whole stream at once, the entropy decoder
// reads ahead into the end marker and stray bytes before it are lost without
// a word; in pieces they stay unread and the library warns about them, as it
// does for a file. The record lives in the decompressor's own memory.
void use_memory_source(jpeg_decompress_struct* cinfo, const uint8_t* data, size_t size);
