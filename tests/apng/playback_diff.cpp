// Benchmark helper: plays two animations back with the test renderer (libpng
// per frame) and prints how many pixels differ over all frames as shown.
// A frame that only one of them has counts all its pixels.
// Usage: apng_playback_diff a.png b.png

#include <cstdio>

#include "apng_fixture.h"

using namespace apngfx;

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s a.png b.png\n", argv[0]);
        return 2;
    }
    const Rendered a = render(read_file(argv[1])), b = render(read_file(argv[2]));
    if (!a.ok || !b.ok || a.width != b.width || a.height != b.height) {
        fprintf(stderr, "cannot compare: %s %s\n", a.error.c_str(), b.error.c_str());
        return 1;
    }
    // Played frame by frame: equal neighbours are merged so that a result
    // that joined identical frames compares with its input.
    const Timeline ta = timeline(a), tb = timeline(b);
    const uint64_t pixels = uint64_t(a.width) * a.height;
    uint64_t changed = 0;
    for (size_t i = 0; i < ta.frames.size() || i < tb.frames.size(); ++i) {
        if (i >= ta.frames.size() || i >= tb.frames.size()) {
            changed += pixels;
            continue;
        }
        const Bytes& fa = ta.frames[i];
        const Bytes& fb = tb.frames[i];
        for (uint64_t p = 0; p < pixels; ++p)
            changed += fa[4 * p] != fb[4 * p] || fa[4 * p + 1] != fb[4 * p + 1] || fa[4 * p + 2] != fb[4 * p + 2] ||
                       fa[4 * p + 3] != fb[4 * p + 3];
    }
    printf("%llu\n", static_cast<unsigned long long>(changed));
    return 0;
}
