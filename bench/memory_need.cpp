// bench-libs: png jpg driver mirtpng platform
// Prints the memory a file's road reserves (bytes on its own thread, then for
// each further team thread, then what the first grows to before the automatic
// mode's lossless encoding, 0 where it reserves all at start) under the given
// options, as the program computes it: for bench/memory_peaks.sh, which holds
// it against the measured peak.
// Usage: bench_memory_need [options] file
#include <cstdio>
#include <string>
#include <vector>

#include "chunk_inspect.h"
#include "driver.h"
#include "jpg.h"
#include "mirtpng.h"
#include "file_probes.h"
#include "memory_budget.h"
#include "png_optimizer.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    default_flags df;
    init_default_flags(&df);
    std::vector<size_t> inputs;
    if (parse_command_line(args, &df, &inputs) != parse_outcome::run || inputs.size() != 1) return 2;
    const std::string path = args[inputs[0]];
    const int64_t size = file_size(path);
    if (size < 0) return 1;
    file_flags ff;
    init_file_flags(&ff, df, static_cast<uint32_t>(size));
    memory_need need;
    if (sniff_signature(path) == signature_png) {
        std::vector<uint8_t> input;
        mirtpng::load_file(input, path);
        mirtpng::State state;
        if (inspect_png_chunks(input, state, &ff) != status_done) return 1;
        need = png_memory_need(&ff, state, input.size());
    } else {
        // As the road reserves: from the frame header, before the analysis.
        need = jpeg_memory_need(path, &ff);
    }
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(need.alone),
                static_cast<unsigned long long>(need.per_team_thread), static_cast<unsigned long long>(need.most));
    return 0;
}
