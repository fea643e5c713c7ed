#pragma once
// libpng read and write structs as every reader and writer here makes them:
// libpng's memory is taken through the noting allocator, so a shortage inside
// libpng is noted on the thread's watch like any other; warnings are dropped,
// and an error only jumps back (libpng's own handler prints the message first).

#include <png.h>

#include <cstdlib>

#include "memory_failures.h"

inline void quiet_warning(png_structp, png_const_charp) {}
[[noreturn]] inline void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

inline png_voidp libpng_noting_malloc(png_structp, png_alloc_size_t bytes) { return noting_malloc(bytes); }
inline void libpng_free(png_structp, png_voidp p) { std::free(p); }

inline png_structp create_libpng_reader()
{
    return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning, nullptr,
                                    libpng_noting_malloc, libpng_free);
}

inline png_structp create_libpng_writer()
{
    return png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning, nullptr,
                                     libpng_noting_malloc, libpng_free);
}
