// Frame merging and colour-type reduction: all frames share one colour
// description, and every conversion is exact (only the stored colour of fully
// transparent pixels may change, and not even that where it is kept).

#include <algorithm>
#include <utility>
#include <cstring>

#include "apng.h"
#include "apng_internal.h"

namespace {

// Delay denominators of 0 mean hundredths of a second.
uint64_t effective_den(uint32_t den) { return den == 0 ? 100 : den; }

// Euclid's algorithm by repeated remainder of the larger value by the smaller. For example,
// gcd(130, 1000) goes to (130, 90), then (40, 90), (40, 10) and (0, 10), giving 10. One zero input
// returns the other, and two zeros return 0.
uint64_t gcd(uint64_t a, uint64_t b)
{
    while (a != 0 && b != 0) {
        if (a > b)
            a %= b;
        else
            b %= a;
    }
    return a != 0 ? a : b;
}

// Copies the colour description of frames[0] into every other record.
void share_description(std::vector<apng_frame>& frames)
{
    // Precondition: frames is not empty. Every reduction and conversion below rewrites frames[0]'s
    // description first and calls this last, so the other records never keep a stale type, palette
    // or key.
    const apng_frame& first = frames[0];
    for (size_t i = 1; i < frames.size(); ++i)
        copy_color_description(frames[i], first);
}

// One distinct colour. count is how many pixels over all frames have it. order is its index at
// first insertion, which breaks ties in build_palette's sort.
struct table_entry {
    uint32_t count;
    uint8_t r, g, b, a;
    uint32_t order;  // first appearance, the last key of the palette sort
};

// Packs a colour into a hash key with red in the top byte: pack(1, 2, 3, 4) is 0x01020304.
uint32_t pack(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    return (uint32_t(r) << 24) | (uint32_t(g) << 16) | (uint32_t(b) << 8) | a;
}

// Up to 256 distinct RGBA colours with their counts; a 257th marks it full.
struct color_table {
    table_entry entries[256];
    uint32_t used = 0;
    // Set by the 257th distinct colour. From then on add does nothing, so counts stop, and callers
    // leave the colour type as it is or use only the scan flags.
    bool overfull = false;
    // Open-addressed index from packed colour to entry + 1.
    uint32_t keys[1024];
    // A slot holds entry index + 1, so 0 marks an empty slot. 1024 slots for at most 256 entries
    // keep the table at most a quarter full, which makes every probe loop end.
    uint16_t slots[1024] = {};

    // Pre-fills each entry as opaque gray level i with order i. Only the first used entries are
    // ever read.
    color_table()
    {
        for (uint32_t i = 0; i < 256; ++i)
            entries[i] = {0, uint8_t(i), uint8_t(i), uint8_t(i), 255, i};
    }
    int find(uint32_t key) const
    {
        // Multiplicative hash: the top 10 bits of the 32-bit product pick a slot from 0 to 1023.
        // Collisions probe linearly and wrap with & 1023.
        uint32_t h = (key * 2654435761u) >> 22;
        while (slots[h] != 0) {
            if (keys[h] == key)
                return slots[h] - 1;
            h = (h + 1) & 1023;
        }
        return -1;
    }
    // Does not look for an existing key. Callers insert only keys that find has just missed, or
    // build_palette's fresh transparent key.
    void insert(uint32_t key, uint32_t index)
    {
        uint32_t h = (key * 2654435761u) >> 22;
        while (slots[h] != 0)
            h = (h + 1) & 1023;
        keys[h] = key;
        slots[h] = uint16_t(index + 1);
    }
    // Pixels red, blue, red give red with count 2 and order 0, then blue with count 1 and order 1.
    void add(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
    {
        if (overfull)
            return;
        uint32_t key = pack(r, g, b, a);
        int i = find(key);
        if (i >= 0) {
            ++entries[i].count;
            return;
        }
        if (used == 256) {
            overfull = true;
            return;
        }
        entries[used] = {1, r, g, b, a, used};
        insert(key, used);
        ++used;
    }
};

// Flags gathered over every pixel of every frame. grayscale and binary_alpha start true and are
// cleared by the first counterexample. gray_used marks levels shown by visible pixels; cube_used
// marks 16-step colours in opaque pixels. Both find key values that no shown pixel has.
struct scan_result {
    bool grayscale = true;
    bool binary_alpha = true;
    bool has_transparent = false;
    bool gray_used[256] = {};
    bool cube_used[4096] = {};
};

// Returns -1 when all 256 levels are in use. Callers then write 0 for transparent pixels, and
// set_gray_key records no key.
int first_unused_level(const bool used[256])
{
    for (int l = 0; l < 256; ++l)
        if (!used[l])
            return l;
    return -1;
}

// Returns -1 only when all 4096 cube colours occur.
int first_unused_cube(const bool used[4096])
{
    for (int k = 0; k < 4096; ++k)
        if (!used[k])
            return k;
    return -1;
}

// Key candidates for RGB frames are the colours whose channels are all
// multiples of 16: a cube of 16 x 16 x 16, index r * 256 + g * 16 + b.
void mark_cube(bool used[4096], const uint8_t* rgb)
{
    // Only colours whose channels are all multiples of 16 can be keys. (32, 0, 240) marks index 2
    // * 256 + 0 + 15 = 527.
    if ((rgb[0] & 15) == 0 && (rgb[1] & 15) == 0 && (rgb[2] & 15) == 0)
        used[(rgb[0] / 16) * 256 + (rgb[1] / 16) * 16 + rgb[2] / 16] = true;
}

// Inverse of mark_cube's index: 527 gives r = 2 * 16 = 32, g = (32 % 16) * 16 = 0 and b = 15 * 16
// = 240.
void cube_color(int k, uint8_t rgb[3])
{
    rgb[0] = uint8_t((k / 256) * 16);
    rgb[1] = uint8_t(((k / 16) % 16) * 16);
    rgb[2] = uint8_t((k % 16) * 16);
}

// Stores rgb as the 16-bit-sample tRNS key of an RGB description.
void set_rgb_key(apng_frame& first, const uint8_t rgb[3])
{
    // tRNS for RGB holds three big-endian 16-bit samples. With 8-bit samples the high bytes are 0,
    // so (32, 0, 240) is stored as {0, 32, 0, 0, 0, 240}.
    const uint8_t trns[6] = {0, rgb[0], 0, rgb[1], 0, rgb[2]};
    memcpy(first.trns, trns, 6);
    first.trns_count = 6;
}

// Computed in size_t so that width times height cannot wrap in 32 bits.
size_t pixel_count(const apng_frame& f) { return size_t(f.width) * f.height; }

// allowed: bit 1 << colour type for each type a step may lower to; 0 any.
bool allows(uint32_t allowed, uint32_t color_type) { return allowed == 0 || ((allowed >> color_type) & 1u) != 0; }

// Writes every frame as gray: value(pixel) gives the level; the row layout
// shrinks in place to one byte per pixel.
template <typename F>
void convert_frames(std::vector<apng_frame>& frames, uint32_t new_bpp, F convert)
{
    // Each frame's own bytes_per_pixel must still be the old size here. Callers set the new
    // description only after this returns.
    for (apng_frame& f : frames) {
        const uint32_t old_bpp = f.bytes_per_pixel;
        const size_t n = pixel_count(f);
        uint8_t* p = f.pixels.data();
        for (size_t i = 0; i < n; ++i) {
            uint8_t out[4];
            convert(p + i * old_bpp, out);
            memcpy(p + i * new_bpp, out, new_bpp);  // new_bpp <= old_bpp: never overtakes the reads
        }
        // Drops the tail left by the narrower layout.
        f.pixels.resize(n * new_bpp);
    }
}

// Resets the trns bytes to 0xFF before writing the key. With key -1 the description has no tRNS at
// all.
void set_gray_key(apng_frame& first, int key)
{
    first.color_type = 0;
    first.bytes_per_pixel = 1;
    first.palette_count = 0;
    first.trns_count = 0;
    memset(first.trns, 0xFF, sizeof first.trns);
    if (key >= 0) {
        first.trns[0] = 0;
        first.trns[1] = uint8_t(key);
        first.trns_count = 2;
    }
}

// Converts the frames to a palette built from the table: a transparent entry
// is added when none exists, then the entries are ordered by alpha (ascending)
// and count (descending), first appearance breaking ties.
template <typename ColorOf>
void build_palette(std::vector<apng_frame>& frames, color_table& table, bool has_transparent, ColorOf color_of)
{
    // With no transparent pixel and room left, adds an unused transparent entry. Its colour is a
    // gray level equal to its index: with 5 entries it is (5, 5, 5, 0). No existing entry has
    // alpha 0, so the key is new.
    if (!has_transparent && table.used < 256) {
        uint8_t level = uint8_t(table.used);
        table.entries[table.used] = {0, level, level, level, 0, table.used};
        table.insert(pack(level, level, level, 0), table.used);
        ++table.used;
    }
    // After sorting, every non-opaque entry comes first. For example, opaque red (count 10),
    // transparent (count 3) and alpha 128 (count 1) sort to transparent, 128, red, and trns_count
    // becomes 2.
    std::vector<table_entry> sorted(table.entries, table.entries + table.used);
    std::sort(sorted.begin(), sorted.end(), [](const table_entry& x, const table_entry& y) {
        if (x.a != y.a)
            return x.a < y.a;
        if (x.count != y.count)
            return x.count > y.count;
        return x.order < y.order;
    });
    // Maps each table index to its sorted position. Every sorted entry was inserted, so find never
    // returns -1 here.
    uint8_t new_index[256];
    for (uint32_t i = 0; i < sorted.size(); ++i)
        new_index[table.find(pack(sorted[i].r, sorted[i].g, sorted[i].b, sorted[i].a))] = uint8_t(i);

    // Each pixel's colour is in the table, because callers reach this only when the table did not
    // overflow.
    convert_frames(frames, 1, [&](const uint8_t* px, uint8_t* out) {
        uint8_t c[4];
        color_of(px, c);
        out[0] = new_index[table.find(pack(c[0], c[1], c[2], c[3]))];
    });
    apng_frame& first = frames[0];
    first.color_type = 3;
    first.bytes_per_pixel = 1;
    first.palette_count = int32_t(sorted.size());
    // trns_count ends at the last non-opaque index + 1, or 0 when every entry is opaque.
    memset(first.trns, 0xFF, sizeof first.trns);
    first.trns_count = 0;
    for (uint32_t i = 0; i < sorted.size(); ++i) {
        first.palette[i][0] = sorted[i].r;
        first.palette[i][1] = sorted[i].g;
        first.palette[i][2] = sorted[i].b;
        first.trns[i] = sorted[i].a;
        if (sorted[i].a != 255)
            first.trns_count = int32_t(i + 1);
    }
}

// Order of choice: with more than 256 colours, gray+alpha if every counted pixel is gray,
// otherwise keyed RGB if alpha is only 0 or 255. With 256 or fewer, keyed gray if gray, binary and
// above 128 colours, else a palette. Each failing path leaves the frames as they are.
void reduce_rgba_frames(std::vector<apng_frame>& frames, uint32_t allowed, bool keep_transparent)
{
    color_table table;
    scan_result s;
    for (const apng_frame& f : frames) {
        const uint8_t* p = f.pixels.data();
        for (size_t i = 0, n = pixel_count(f); i < n; ++i, p += 4) {
            uint8_t r = p[0], g = p[1], b = p[2], a = p[3];
            table.add(r, g, b, a);
            bool gray = r == g && g == b;
            // With keep_transparent, the colour of transparent pixels must survive too, so they
            // take part in the gray test.
            if ((a != 0 || keep_transparent) && !gray)
                s.grayscale = false;
            if (a != 0 && a != 255)
                s.binary_alpha = false;
            if (a == 0)
                s.has_transparent = true;
            // Transparent pixels become the key, so their levels need not be avoided.
            if (a != 0 && gray)
                s.gray_used[r] = true;
            if (a == 255)
                mark_cube(s.cube_used, p);
        }
    }
    apng_frame& first = frames[0];
    // A transparent key gives every transparent pixel one colour.
    const bool key_allowed = !keep_transparent || !s.has_transparent;
    if (table.overfull) {
        if (s.grayscale && allows(allowed, 4)) {
            // The blue sample serves as the level. For every pixel that passed the gray test, it
            // equals red and green.
            convert_frames(frames, 2, [](const uint8_t* px, uint8_t* out) {
                out[0] = px[2];
                out[1] = px[3];
            });
            first.color_type = 4;
            first.bytes_per_pixel = 2;
            first.palette_count = 0;
            first.trns_count = 0;
        } else if (s.binary_alpha && allows(allowed, 2) && key_allowed) {
            // k < 0 when all 4096 cube colours are opaque pixels; the frames then stay RGBA.
            int k = first_unused_cube(s.cube_used);
            if (k < 0)
                return;
            uint8_t key[3];
            cube_color(k, key);
            convert_frames(frames, 3, [&](const uint8_t* px, uint8_t* out) {
                // Binary alpha holds on this path, so opaque pixels keep their colour and
                // transparent ones take the key.
                memcpy(out, px[3] == 0 ? key : px, 3);
            });
            first.color_type = 2;
            first.bytes_per_pixel = 3;
            first.palette_count = 0;
            memset(first.trns, 0xFF, sizeof first.trns);
            set_rgb_key(first, key);
        } else {
            return;
        }
    } else if (s.grayscale && s.binary_alpha && table.used > 128 && allows(allowed, 0) && key_allowed) {
        int key = first_unused_level(s.gray_used);
        uint8_t k = key < 0 ? 0 : uint8_t(key);
        convert_frames(frames, 1, [&](const uint8_t* px, uint8_t* out) { out[0] = px[3] == 0 ? k : px[0]; });
        set_gray_key(first, key);
    } else if (allows(allowed, 3)) {
        build_palette(frames, table, s.has_transparent, [](const uint8_t* px, uint8_t* c) { memcpy(c, px, 4); });
    } else {
        return;
    }
    // Reached only after a conversion; every early return leaves all descriptions untouched.
    share_description(frames);
}

// A pixel counts as transparent when it equals the low bytes of the 16-bit key. It enters the
// table with alpha 0, and every other pixel with alpha 255.
void reduce_rgb_frames(std::vector<apng_frame>& frames, uint32_t allowed, bool keep_transparent)
{
    const apng_frame& head = frames[0];
    const bool has_key = head.trns_count >= 1;
    const uint8_t kr = head.trns[1], kg = head.trns[3], kb = head.trns[5];
    auto is_key = [&](const uint8_t* px) { return has_key && px[0] == kr && px[1] == kg && px[2] == kb; };
    color_table table;
    scan_result s;
    for (const apng_frame& f : frames) {
        const uint8_t* p = f.pixels.data();
        for (size_t i = 0, n = pixel_count(f); i < n; ++i, p += 3) {
            bool key = is_key(p);
            table.add(p[0], p[1], p[2], key ? 0 : 255);
            bool gray = p[0] == p[1] && p[1] == p[2];
            if (key) {
                s.has_transparent = true;
            } else {
                if (!gray)
                    s.grayscale = false;
                else
                    s.gray_used[p[0]] = true;
            }
        }
    }
    apng_frame& first = frames[0];
    // RGB has no smaller type for more than 256 colours, so nothing changes.
    if (table.overfull)
        return;
    // Key pixels never take part in the gray test, whatever keep_transparent says. Like the RGBA
    // path, 128 colours or fewer go to the palette branch.
    if (s.grayscale && table.used > 128 && allows(allowed, 0) && (!keep_transparent || !s.has_transparent)) {
        int key = first_unused_level(s.gray_used);
        uint8_t k = key < 0 ? 0 : uint8_t(key);
        convert_frames(frames, 1, [&](const uint8_t* px, uint8_t* out) { out[0] = is_key(px) ? k : px[0]; });
        set_gray_key(first, key);
    } else if (!allows(allowed, 3)) {
        return;
    } else {
        build_palette(frames, table, s.has_transparent, [&](const uint8_t* px, uint8_t* c) {
            memcpy(c, px, 3);
            c[3] = is_key(px) ? 0 : 255;
        });
    }
    share_description(frames);
}

// The table holds (v, v, v, a). A level only counts as used when its pixel is opaque, because
// transparent pixels become the key.
void reduce_gray_alpha_frames(std::vector<apng_frame>& frames, uint32_t allowed, bool keep_transparent)
{
    color_table table;
    scan_result s;
    for (const apng_frame& f : frames) {
        const uint8_t* p = f.pixels.data();
        for (size_t i = 0, n = pixel_count(f); i < n; ++i, p += 2) {
            uint8_t v = p[0], a = p[1];
            table.add(v, v, v, a);
            if (a != 0 && a != 255)
                s.binary_alpha = false;
            if (a == 0)
                s.has_transparent = true;
            if (a == 255)
                s.gray_used[v] = true;
        }
    }
    apng_frame& first = frames[0];
    if (table.overfull)
        return;
    // Unlike the RGB and RGBA paths, there is no colour-count threshold here.
    if (s.binary_alpha && allows(allowed, 0) && (!keep_transparent || !s.has_transparent)) {
        int key = first_unused_level(s.gray_used);
        uint8_t k = key < 0 ? 0 : uint8_t(key);
        convert_frames(frames, 1, [&](const uint8_t* px, uint8_t* out) { out[0] = px[1] == 0 ? k : px[0]; });
        set_gray_key(first, key);
    } else if (!allows(allowed, 3)) {
        return;
    } else {
        build_palette(frames, table, s.has_transparent, [](const uint8_t* px, uint8_t* c) {
            c[0] = c[1] = c[2] = px[0];
            c[3] = px[1];
        });
    }
    share_description(frames);
}

// A palette can only shrink to keyed gray. Indices past palette_count are filled as opaque gray i,
// and only indices that some frame uses are examined.
void reduce_palette_frames(std::vector<apng_frame>& frames, uint32_t allowed, bool keep_transparent)
{
    apng_frame& first = frames[0];
    uint8_t rgba[256][4];
    for (int i = 0; i < 256; ++i) {
        if (i < first.palette_count) {
            memcpy(rgba[i], first.palette[i], 3);
            rgba[i][3] = i < first.trns_count ? first.trns[i] : 255;
        } else {
            rgba[i][0] = rgba[i][1] = rgba[i][2] = uint8_t(i);
            rgba[i][3] = 255;
        }
    }
    bool used[256] = {};
    for (const apng_frame& f : frames)
        for (uint8_t v : f.pixels)
            used[v] = true;
    scan_result s;
    for (int i = 0; i < 256; ++i) {
        if (!used[i])
            continue;
        const uint8_t* c = rgba[i];
        bool gray = c[0] == c[1] && c[1] == c[2];
        if (c[3] == 255 && !gray)
            s.grayscale = false;
        if (c[3] != 0 && c[3] != 255)
            s.binary_alpha = false;
        // The entry is gray, so green stands for every channel.
        if (c[3] == 255 && gray)
            s.gray_used[c[1]] = true;
        if (c[3] == 0)
            s.has_transparent = true;
    }
    if (!s.binary_alpha || !s.grayscale || !allows(allowed, 0) || (keep_transparent && s.has_transparent))
        return;
    int key = first_unused_level(s.gray_used);
    uint8_t k = key < 0 ? 0 : uint8_t(key);
    uint8_t map[256];
    // Opaque entries map to their level and transparent ones to k; the value for unused entries is
    // never read.
    for (int i = 0; i < 256; ++i)
        map[i] = rgba[i][3] != 0 ? rgba[i][1] : k;
    for (apng_frame& f : frames)
        for (uint8_t& v : f.pixels)
            v = map[v];
    set_gray_key(first, key);
    share_description(frames);
}

}  // namespace

// Adds a/b + c/d into 16-bit fcTL fields. With equal denominators the numerators just add, which
// keeps 0 meaning hundredths. Otherwise, for 1/10 + 3/100: e = 1000, n = 100 + 30 = 130, and
// dividing by gcd 10 gives 13/100. A 0 denominator counts as 100.
bool sum_delays(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t* num, uint32_t* den)
{
    uint64_t n, e;
    if (b == d) {
        n = uint64_t(a) + c;
        e = d;
    } else {
        uint64_t bb = effective_den(b), dd = effective_den(d);
        e = bb * dd;
        n = uint64_t(a) * dd + bb * c;
        uint64_t g = gcd(n, e);
        if (g > 1) {
            n /= g;
            e /= g;
        }
    }
    // Outputs are left untouched on failure.
    if (n > 65535 || e > 65535)
        return false;
    *num = uint32_t(n);
    *den = uint32_t(e);
    return true;
}

// Frames before start are never compared or moved. first_sources gives, for each remaining frame,
// the input index of the first frame it stands for. For [A, A, B], each 1/10 s, the result is [A
// at 2/10, B] with sources [0, 2].
void merge_identical_frames(std::vector<apng_frame>& frames, size_t start, std::vector<uint32_t>* first_sources)
{
    if (first_sources) {
        first_sources->resize(frames.size());
        for (size_t i = 0; i < frames.size(); ++i)
            (*first_sources)[i] = uint32_t(i);
    }
    // Even when there is nothing to merge, first_sources is left as the identity.
    if (frames.size() < start + 2)
        return;
    // One pass that compacts in place (erasing one by one would be quadratic
    // in the frame count): kept is the last frame that stays; an equal
    // successor only adds its delay to it.
    size_t kept = start;
    for (size_t next = start + 1; next < frames.size(); ++next) {
        apng_frame& a = frames[kept];
        apng_frame& b = frames[next];
        uint32_t num = 0, den = 0;
        // Compares whole byte vectors. An equal frame whose summed delay would overflow 16 bits
        // stays as a frame of its own.
        if (a.pixels == b.pixels && sum_delays(a.delay_num, a.delay_den, b.delay_num, b.delay_den, &num, &den)) {
            a.delay_num = num;
            a.delay_den = den;
            continue;
        }
        // Moves only when earlier merges left a gap.
        if (++kept != next) {
            frames[kept] = std::move(b);
            if (first_sources)
                (*first_sources)[kept] = uint32_t(next);
        }
    }
    frames.resize(kept + 1);
    if (first_sources)
        first_sources->resize(kept + 1);
}

// Frames that differ only under alpha 0 become byte-equal. Other colour types are left as they
// are.
void clear_transparent_colors(apng_frame& frame)
{
    const size_t n = pixel_count(frame);
    uint8_t* p = frame.pixels.data();
    if (frame.color_type == 6) {
        for (size_t i = 0; i < n; ++i, p += 4)
            if (p[3] == 0)
                p[0] = p[1] = p[2] = 0;
    } else if (frame.color_type == 4) {
        for (size_t i = 0; i < n; ++i, p += 2)
            if (p[1] == 0)
                p[0] = 0;
    }
}

void reduce_frame_color_type(std::vector<apng_frame>& frames, uint32_t allowed_types, bool keep_transparent)
{
    if (frames.empty())
        return;
    // Dispatches on frames[0] alone; gray frames and unknown types are left unchanged.
    switch (frames[0].color_type) {
    case 2: reduce_rgb_frames(frames, allowed_types, keep_transparent); break;
    case 3: reduce_palette_frames(frames, allowed_types, keep_transparent); break;
    case 4: reduce_gray_alpha_frames(frames, allowed_types, keep_transparent); break;
    case 6: reduce_rgba_frames(frames, allowed_types, keep_transparent); break;
    default: break;
    }
}

// Records a key only when there is none yet. The key is chosen so that no pixel of any frame
// matches it, and no pixel is changed. share_description runs even when no key was free.
void choose_transparent_key(std::vector<apng_frame>& frames)
{
    if (frames.empty() || frames[0].trns_count != 0)
        return;
    apng_frame& first = frames[0];
    if (first.color_type == 2) {
        bool used[4096] = {};
        for (const apng_frame& f : frames) {
            const uint8_t* p = f.pixels.data();
            for (size_t i = 0, n = pixel_count(f); i < n; ++i, p += 3)
                mark_cube(used, p);
        }
        int k = first_unused_cube(used);
        if (k >= 0) {
            uint8_t key[3];
            cube_color(k, key);
            set_rgb_key(first, key);
        }
    } else if (first.color_type == 0) {
        bool used[256] = {};
        for (const apng_frame& f : frames)
            for (uint8_t v : f.pixels)
                used[v] = true;
        int key = first_unused_level(used);
        if (key >= 0) {
            first.trns[0] = 0;
            first.trns[1] = uint8_t(key);
            first.trns_count = 2;
        }
    }
    share_description(frames);
}

namespace {

// The list's description is sound for its pixels: a known type with its pixel
// size, every buffer whole, every palette index an entry.
bool frames_convertible(const std::vector<apng_frame>& frames)
{
    // Only frames[0]'s pixel size is checked and used for every frame. A buffer may be longer than
    // its pixels, but not shorter.
    if (frames.empty())
        return false;
    const apng_frame& first = frames[0];
    if (first.bytes_per_pixel == 0 || first.bytes_per_pixel != channels_of_type(first.color_type))
        return false;
    for (const apng_frame& f : frames) {
        if (f.pixels.size() < pixel_count(f) * first.bytes_per_pixel)
            return false;
        if (first.color_type == 3)
            for (size_t i = 0, n = pixel_count(f); i < n; ++i)
                if (f.pixels[i] >= first.palette_count)
                    return false;
    }
    return true;
}

// An 8-bit key: the 16-bit tRNS values with a high byte of 0 (any other key
// matches no 8-bit sample).
bool gray_key(const apng_frame& first, uint8_t* key)
{
    // A key whose high byte is not 0 matches no 8-bit sample, so it counts as no key.
    if (first.trns_count < 2 || first.trns[0] != 0)
        return false;
    *key = first.trns[1];
    return true;
}

bool rgb_key(const apng_frame& first, uint8_t key[3])
{
    // All three high bytes must be 0 for any 8-bit pixel to match.
    if (first.trns_count < 6 || first.trns[0] != 0 || first.trns[2] != 0 || first.trns[4] != 0)
        return false;
    key[0] = first.trns[1], key[1] = first.trns[3], key[2] = first.trns[5];
    return true;
}

// Widens every frame in place to new_bpp bytes per pixel, last pixel first so
// that no pixel is overwritten before it is read.
template <typename F>
void widen_frames(std::vector<apng_frame>& frames, uint32_t new_bpp, F convert)
{
    // Resizes before the backward pass. Pixel i is read at i * old_bpp and written at i * new_bpp,
    // which is never below the bytes of earlier pixels. For gray to RGBA, pixel 1 is read from
    // byte 1 and written to bytes 4 to 7.
    const uint32_t old_bpp = frames[0].bytes_per_pixel;
    for (apng_frame& f : frames) {
        const size_t n = pixel_count(f);
        f.pixels.resize(n * new_bpp);
        uint8_t* p = f.pixels.data();
        for (size_t i = n; i-- > 0;) {
            uint8_t in[4], out[4];
            memcpy(in, p + i * old_bpp, old_bpp);
            convert(in, out);
            memcpy(p + i * new_bpp, out, new_bpp);
        }
    }
}

void set_plain_description(apng_frame& first, uint32_t color_type)
{
    first.color_type = color_type;
    first.bytes_per_pixel = channels_of_type(color_type);
    first.palette_count = 0;
    first.trns_count = 0;
    memset(first.trns, 0xFF, sizeof first.trns);
}

}  // namespace

bool convert_gray_to_rgb(std::vector<apng_frame>& frames)
{
    if (!frames_convertible(frames) || frames[0].color_type != 0)
        return false;
    uint8_t key = 0;
    const bool keyed = gray_key(frames[0], &key);
    // The gray key carries over as the equal RGB key (k, k, k).
    widen_frames(frames, 3, [](const uint8_t* in, uint8_t* out) { out[0] = out[1] = out[2] = in[0]; });
    set_plain_description(frames[0], 2);
    if (keyed) {
        const uint8_t rgb[3] = {key, key, key};
        set_rgb_key(frames[0], rgb);
    }
    share_description(frames);
    return true;
}

bool convert_gray_to_gray_alpha(std::vector<apng_frame>& frames)
{
    if (!frames_convertible(frames) || frames[0].color_type != 0)
        return false;
    uint8_t key = 0;
    const bool keyed = gray_key(frames[0], &key);
    widen_frames(frames, 2, [&](const uint8_t* in, uint8_t* out) {
        out[0] = in[0];
        // Pixels equal to the key become alpha 0, and the key leaves the description.
        out[1] = keyed && in[0] == key ? 0 : 255;
    });
    set_plain_description(frames[0], 4);
    share_description(frames);
    return true;
}

bool convert_to_rgba(std::vector<apng_frame>& frames)
{
    if (!frames_convertible(frames))
        return false;
    const apng_frame& first = frames[0];
    switch (first.color_type) {
    case 0: {
        uint8_t key = 0;
        const bool keyed = gray_key(first, &key);
        widen_frames(frames, 4, [&](const uint8_t* in, uint8_t* out) {
            out[0] = out[1] = out[2] = in[0];
            out[3] = keyed && in[0] == key ? 0 : 255;
        });
        break;
    }
    case 2: {
        uint8_t key[3] = {0, 0, 0};
        const bool keyed = rgb_key(first, key);
        widen_frames(frames, 4, [&](const uint8_t* in, uint8_t* out) {
            memcpy(out, in, 3);
            out[3] = keyed && memcmp(in, key, 3) == 0 ? 0 : 255;
        });
        break;
    }
    case 3: {
        uint8_t table[256][4];
        // frames_convertible has made every index fall below palette_count, so only those rows of
        // table are read.
        for (int i = 0; i < first.palette_count && i < 256; ++i) {
            memcpy(table[i], first.palette[i], 3);
            table[i][3] = i < first.trns_count ? first.trns[i] : 255;
        }
        widen_frames(frames, 4, [&](const uint8_t* in, uint8_t* out) { memcpy(out, table[in[0]], 4); });
        break;
    }
    case 4:
        widen_frames(frames, 4, [](const uint8_t* in, uint8_t* out) {
            out[0] = out[1] = out[2] = in[0];
            out[3] = in[1];
        });
        break;
    default:
        // Returns without touching the frames or sharing the description.
        return true;  // already RGBA
    }
    set_plain_description(frames[0], 6);
    share_description(frames);
    return true;
}

int common_color_type(const std::vector<apng_frame>& frames)
{
    // Returns -1 for an empty list or mixed types.
    if (frames.empty())
        return -1;
    for (const apng_frame& f : frames)
        if (f.color_type != frames[0].color_type)
            return -1;
    return int(frames[0].color_type);
}

bool same_frame_pixels(const apng_frame& a, const apng_frame& b)
{
    // Compares only the bytes the dimensions cover; extra buffer bytes are ignored.
    if (a.width != b.width || a.height != b.height || a.bytes_per_pixel != b.bytes_per_pixel)
        return false;
    const size_t bytes = pixel_count(a) * a.bytes_per_pixel;
    return a.pixels.size() >= bytes && b.pixels.size() >= bytes &&
           std::equal(a.pixels.begin(), a.pixels.begin() + bytes, b.pixels.begin());
}
