// Key colour: one RGB colour that no opaque pixel has, given to every fully
// transparent pixel, so an RGB encoding with a tRNS key marks exactly them.
#include <algorithm>
#include <new>

#include "key_color.h"
#include "record.h"
#include "transparent_fill.h"

namespace {

// The classic C runtime generator (x * 214013 + 2531011, bits 16..30). Its
// state lives in one call, so the colour chosen for an image never depends on
// what a thread drew before.
class key_random {
public:
    int next()
    {
        state_ = state_ * 214013u + 2531011u;
        return static_cast<int>((state_ >> 16) & 0x7FFF);
    }

private:
    uint32_t state_ = 1;
};

// Which RGB colours opaque pixels use: a bitset of 2^24 bits when memory
// allows, otherwise a scan of the image per question.
class used_colors {
public:
    used_colors(const uint8_t* px, size_t n) : px_(px), n_(n)
    {
        try {
            bits_.assign(size_t{1} << 18, 0);
            for (size_t i = 0; i < n; ++i) {
                const uint8_t* p = px + 4 * i;
                if (p[3] != 255) continue;
                const uint32_t c = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
                bits_[c >> 6] |= uint64_t{1} << (c & 63);
            }
        } catch (const std::bad_alloc&) {
            bits_.clear();
        }
    }

    bool used(int r, int g, int b) const
    {
        const uint32_t c = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        if (!bits_.empty()) return (bits_[c >> 6] >> (c & 63)) & 1;
        for (size_t i = 0; i < n_; ++i) {
            const uint8_t* p = px_ + 4 * i;
            if (p[3] == 255 && p[0] == r && p[1] == g && p[2] == b) return true;
        }
        return false;
    }

private:
    const uint8_t* px_;
    size_t n_;
    std::vector<uint64_t> bits_;
};

bool search_key(const used_colors& used, int r, int g, int b, int* out)
{
    auto take = [out](int cr, int cg, int cb) {
        out[0] = cr;
        out[1] = cg;
        out[2] = cb;
        return true;
    };
    if (!used.used(r, g, b)) return take(r, g, b);
    if (r >= 1 && r <= 254)
        for (int v = r + 1; v <= 254; ++v)
            if (!used.used(v, g, b)) return take(v, g, b);
    if (g >= 1 && g <= 254) {
        for (int v = g + 1; v <= 254; ++v)
            if (!used.used(r, v, b)) return take(r, v, b);
        g = 254;
    }
    if (b >= 1 && b <= 254)
        for (int v = b + 1; v <= 254; ++v)
            if (!used.used(r, g, v)) return take(r, g, v);
    key_random random;
    for (int i = 0; i < 65535; ++i) {
        const int cr = random.next() % 255;
        const int cg = random.next() % 255;
        const int cb = random.next() % 255;
        if (!used.used(cr, cg, cb)) return take(cr, cg, cb);
    }
    return false;
}

}  // namespace

void choose_key_color(std::vector<uint8_t>& pixels, const file_flags* ff)
{
    // Kept colours cannot all become one key.
    if (transparent_colors_kept(ff)) return;
    file_flags rgba = *ff;
    rgba.channels = 4;
    const size_t n = std::min<size_t>(ff->pixel_count, pixels.size() / 4);
    if (ff->is_gray) {
        set_transparent_rgb(pixels, 0, 0, 0, &rgba);
        return;
    }
    int candidate[3] = {0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pixels.data() + 4 * i;
        if (p[3] == 0) continue;
        candidate[0] = p[0];
        candidate[1] = p[1];
        candidate[2] = p[2];
        break;
    }
    const used_colors used(pixels.data(), n);
    int key[3];
    if (!search_key(used, candidate[0], candidate[1], candidate[2], key)) return;
    set_transparent_rgb(pixels, static_cast<uint8_t>(key[0]), static_cast<uint8_t>(key[1]),
                        static_cast<uint8_t>(key[2]), &rgba);
}
