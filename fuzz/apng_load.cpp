// fuzz-libs: apng png mirtpng driver platform
// Reads arbitrary bytes as an animated PNG through the frame loader, then
// merges, reduces and writes what was loaded and plays the result back: the
// rewritten animation must have as many frames as were written. The seeds in
// corpus/apng_load were written by the tests' stored-deflate APNG writer
// (tests/apng/animations.cpp), one per sample animation.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "apng.h"
#include "driver.h"

namespace {

std::string temp_path(const char* tag)
{
    const char* base = getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/quarn-fuzz-apng-" + std::to_string(getpid()) + tag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in = temp_path(".in"), out = temp_path(".out");
    FILE* f = fopen(in.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    std::vector<loaded_frame> loaded;
    uint32_t plays = 0;
    int result = load_apng_frames(in, &loaded, &plays);
    remove(in.c_str());
    // Large canvases only test the fuzzer's memory limit.
    if (result == apng_load_nothing || uint64_t(loaded[0].width) * loaded[0].height * loaded.size() > (1u << 20))
        return 0;
    const uint32_t hidden = result == apng_load_hidden_first ? 1 : 0;
    if (hidden && loaded.size() < 2)
        return 0;  // a default image and no animation frame: the road refuses it
    std::vector<apng_frame> frames(loaded.size());
    for (size_t i = 0; i < loaded.size(); ++i) {
        frames[i].width = loaded[i].width;
        frames[i].height = loaded[i].height;
        frames[i].bytes_per_pixel = 4;
        frames[i].color_type = 6;
        frames[i].delay_num = loaded[i].delay_num;
        frames[i].delay_den = loaded[i].delay_den;
        frames[i].pixels = loaded[i].pixels;
        clear_transparent_colors(frames[i]);
    }
    merge_identical_frames(frames, hidden);
    reduce_frame_color_type(frames);
    choose_transparent_key(frames);
    default_flags df;
    init_default_flags(&df);
    file_flags ff;
    init_file_flags(&ff, df, uint32_t(size));
    ff.png_level = 0;
    if (write_apng(out, frames, plays, hidden, &ff, apng_write_options()) != 0)
        __builtin_trap();
    std::vector<loaded_frame> again;
    if (load_apng_frames(out, &again, &plays) == apng_load_nothing || again.size() != frames.size())
        __builtin_trap();
    remove(out.c_str());
    return 0;
}
