// fuzz-libs: png mirtpng driver platform
// The PNG road on arbitrary bytes: chunk inspection, the kept-chunk assembly
// (the bytes serving as the input and as the encoder's stream) and the
// read-back check in memory, then, for small images, the whole road on a
// file at the lowest effort with every metadata chunk kept.
#include "chunk_inspect.h"
#include "driver.h"
#include "mirtpng.h"
#include "output_assembly.h"
#include "file_probes.h"
#include "file_replace.h"
#include "whole_file.h"
#include "png_optimizer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

file_flags flags_for(uint32_t size, uint8_t strip_level)
{
    default_flags df;
    init_default_flags(&df);
    df.png_level = 0;
    df.strip_level = strip_level;
    df.single_input = 1;
    file_flags ff;
    init_file_flags(&ff, df, size);
    return ff;
}

// A small valid bare stream: 3 x 2 palette pixels with stored blocks.
const std::vector<uint8_t>& bare_stream()
{
    static const std::vector<uint8_t> png = [] {
        mirtpng::State state;
        state.encoder.zlibsettings.btype = 0;
        std::vector<uint8_t> pixels = {1, 2, 3, 255, 4, 5, 6, 255, 1, 2, 3, 0, 4, 5, 6, 255, 1, 2, 3, 255, 9, 9, 9, 128};
        std::vector<uint8_t> out;
        if (mirtpng::encode(out, pixels, 3, 2, state) != 0) std::abort();
        return out;
    }();
    return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    file_flags ff = flags_for(uint32_t(size), 0);
    mirtpng::State state;
    const uint8_t status = inspect_png_chunks(bytes, state, &ff);
    bool decodes = false;
    if (status == 0 && uint64_t{ff.width} * ff.height <= 4096) {
        std::vector<uint8_t> rgba;
        unsigned w = 0, h = 0;
        mirtpng::State decoder;
        decodes = mirtpng::decode(rgba, w, h, decoder, bytes) == 0;
    }

    // The bytes as the input whose chunks are kept, and as the new stream.
    for (uint8_t strip : {0, 1}) {
        file_flags f = flags_for(uint32_t(size), strip);
        std::vector<uint8_t> output = bare_stream();
        if (assemble_png_chunks(bytes, output, &f)) {
            f.width = 3;
            f.height = 2;
            // The chunks of a file that decodes never break the new stream.
            if (!check_png_result(output, nullptr, &f, nullptr) && decodes) std::abort();
        }
        std::vector<uint8_t> as_output = bytes;
        (void)assemble_png_chunks(bare_stream(), as_output, &f);
        f.width = ff.width;
        f.height = ff.height;
        (void)check_png_result(bytes, nullptr, &f, nullptr);
    }

    if (!decodes) return 0;
    char path[] = "/tmp/quarn-fuzz-road-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 0;
    close(fd);
    if (safe_replace_file(path, bytes)) {
        file_flags road = flags_for(uint32_t(size), 0);
        (void)optimize_png_file(path, &road);
        std::vector<uint8_t> after;
        if (read_whole_file(path, &after) && after != bytes) {
            // A rewrite is smaller and decodes.
            if (after.size() >= bytes.size()) std::abort();
            std::vector<uint8_t> rgba;
            unsigned w = 0, h = 0;
            mirtpng::State check;
            if (mirtpng::decode(rgba, w, h, check, after) != 0) std::abort();
        }
    }
    remove_file(path);
    return 0;
}
