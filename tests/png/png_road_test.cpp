// The PNG road end to end on files: lossless results judged by libpng, the
// chunk policy at the three strip levels, the automatic mode, refusals and
// preview files.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "../platform/temp_folder.h"
#include "file_probes.h"
#include "memory_budget.h"
#include "png_file_fixture.h"
#include "png_optimizer.h"
#include "resize.h"

namespace {

using oracle::Chunk;
using pngfx::Bytes;

struct road_run {
    uint8_t status = 255;
    file_flags ff{};
    Bytes after;  // the file after the road
};

road_run run_road(const temp_folder& dir, const Bytes& file, const std::vector<std::string>& options)
{
    const std::string path = dir / "picture.png";
    pngfx::write_file(path, file);
    road_run r;
    r.ff = pngfx::flags_for(options, uint32_t(file.size()));
    if (r.ff.status == 0) r.status = optimize_png_file(path, &r.ff);
    r.after = pngfx::read_file(path);
    return r;
}

// A w x h image of the given PNG colour type and depth with varied samples;
// palette images get 2^depth entries (at most 200), tRNS alphas when asked.
oracle::Image test_image(int color_type, int depth, bool interlace, bool transparency)
{
    oracle::Image img;
    img.w = 37;
    img.h = 23;
    img.color_type = color_type;
    img.bit_depth = depth;
    img.interlace = interlace;
    const int channels = color_type == 2 ? 3 : color_type == 4 ? 2 : color_type == 6 ? 4 : 1;
    const unsigned max = color_type == 3 ? std::min(1u << depth, 200u) - 1 : (1u << depth) - 1;
    std::vector<unsigned> samples;
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x)
            for (int c = 0; c < channels; ++c) {
                unsigned v = (x * 7 + y * 13 + c * 29 + ((x / 4) ^ (y / 3)) * 11) % (max + 1);
                if (c == 3 || (color_type == 4 && c == 1)) v = (x + y) % 5 == 0 ? 0 : (x % 3 == 0 ? max / 2 : max);
                samples.push_back(v);
            }
    // Pack rows as libpng takes them.
    const size_t row_bytes = oracle::row_bytes(img);
    img.rows.assign(row_bytes * img.h, 0);
    const size_t per_row = size_t{img.w} * channels;
    for (unsigned y = 0; y < img.h; ++y)
        for (size_t i = 0; i < per_row; ++i) {
            const unsigned v = samples[y * per_row + i];
            uint8_t* row = &img.rows[y * row_bytes];
            if (depth == 16) {
                row[2 * i] = uint8_t(v >> 8);
                row[2 * i + 1] = uint8_t(v);
            } else if (depth == 8) {
                row[i] = uint8_t(v);
            } else {
                const size_t bit = i * depth;
                row[bit / 8] |= uint8_t(v << (8 - depth - bit % 8));
            }
        }
    if (color_type == 3) {
        for (unsigned i = 0; i <= max; ++i) img.palette.insert(img.palette.end(), {uint8_t(i * 5), uint8_t(255 - i), uint8_t(i * 37)});
        if (transparency)
            for (unsigned i = 0; i <= max && i < 6; ++i) img.trns.push_back(uint8_t(i * 50));
    } else if (transparency) {
        img.key = true;
        img.key_r = img.key_g = img.key_b = uint16_t(max / 3);
    }
    return img;
}

Bytes background_data(int color_type, int depth)
{
    const uint8_t hi = depth == 16 ? 0x12 : 0;
    if (color_type == 3) return {0};
    if (color_type == 0 || color_type == 4) return {hi, 1};
    return {hi, 1, hi, 0, hi, 1};
}

// The fixture's metadata: colour description before PLTE, text and time
// early, physical size and background before the image data, text after it.
Bytes with_metadata(const Bytes& png, int color_type, int depth)
{
    const std::string early("Title\0early", 11), late("Comment\0late", 12);
    return pngfx::with_chunks(
        png,
        {{"gAMA", {0, 0, 0xB1, 0x8F}}, {"sRGB", {0}}, {"iCCP", pngfx::iccp_data()},
         {"tEXt", Bytes(early.begin(), early.end())}, {"tIME", {0x07, 0xE9, 1, 2, 3, 4, 5}}},
        {{"pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}}, {"bKGD", background_data(color_type, depth)}},
        {{"tEXt", Bytes(late.begin(), late.end())}});
}

int position_of(const std::vector<std::string>& types, const std::string& t)
{
    auto it = std::find(types.begin(), types.end(), t);
    return it == types.end() ? -1 : int(it - types.begin());
}

// The chunk policy on a rewritten file: which ancillary chunks are there,
// where they stand, and that they are the input's bytes.
void expect_chunk_policy(const Bytes& input, const Bytes& output, int strip_level, const std::string& label)
{
    const auto in_chunks = pngfx::split(input);
    const auto out_chunks = pngfx::split(output);
    const std::vector<std::string> types = pngfx::types(output);
    ASSERT_FALSE(types.empty()) << label;
    EXPECT_EQ(types.front(), "IHDR") << label;
    EXPECT_EQ(types.back(), "IEND") << label;

    std::map<std::string, int> expected;
    // The fixture's profile is RGB: a gray result may not carry it.
    const bool gray_output = output.size() > 25 && (output[25] == 0 || output[25] == 4);
    if (strip_level <= 1 && !gray_output) expected["iCCP"] = 1;
    if (strip_level == 0) {
        for (const char* t : {"gAMA", "sRGB", "tIME", "pHYs"}) expected[t] = 1;
        expected["tEXt"] = 2;
        // A background stays only where its value still means the same colour.
        const bool same_colors = std::equal(input.begin() + 24, input.begin() + 26, output.begin() + 24);
        auto plte_of = [](const std::vector<pngfx::chunk>& cs) {
            for (auto& c : cs)
                if (c.type == "PLTE") return c.whole;
            return Bytes();
        };
        if (same_colors && plte_of(in_chunks) == plte_of(out_chunks)) expected["bKGD"] = 1;
    }
    std::map<std::string, int> found;
    for (const auto& t : types)
        if (t != "IHDR" && t != "PLTE" && t != "IDAT" && t != "IEND" && t != "tRNS") ++found[t];
    EXPECT_EQ(found, expected) << label;

    const int plte = position_of(types, "PLTE"), idat = position_of(types, "IDAT");
    for (const char* early : {"gAMA", "sRGB", "iCCP"}) {
        const int p = position_of(types, early);
        if (p < 0) continue;
        EXPECT_TRUE(p < idat && (plte < 0 || p < plte)) << label << " " << early;
    }
    for (const char* middle : {"pHYs", "bKGD"}) {
        const int p = position_of(types, middle);
        if (p < 0) continue;
        EXPECT_TRUE(p < idat && p > plte) << label << " " << middle;
    }
    if (strip_level == 0) {
        EXPECT_EQ(types[types.size() - 2], "tEXt") << label << " late text after the image data";
    }
    for (const auto& c : out_chunks) {
        if (c.type == "IHDR" || c.type == "PLTE" || c.type == "IDAT" || c.type == "IEND" || c.type == "tRNS") continue;
        const bool copied = std::any_of(in_chunks.begin(), in_chunks.end(), [&](const pngfx::chunk& i) { return i.whole == c.whole; });
        EXPECT_TRUE(copied) << label << " " << c.type << " changed";
    }
}

struct memory_source {
    const Bytes* file;
    size_t pos;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t n)
{
    auto* m = static_cast<memory_source*>(png_get_io_ptr(png));
    if (n > m->file->size() - m->pos) png_error(png, "read past the end");
    std::memcpy(out, m->file->data() + m->pos, n);
    m->pos += n;
}

void collect_warning(png_structp png, png_const_charp message)
{
    static_cast<std::string*>(png_get_error_ptr(png))->append(message).append("\n");
}

[[noreturn]] void collect_error(png_structp png, png_const_charp message)
{
    collect_warning(png, message);
    png_longjmp(png, 1);
}

// What libpng makes of a file's header chunks: whether it took a profile,
// and the warnings it gave on the way. Plain data only across setjmp.
bool libpng_header_view(const Bytes* file, std::string* warnings, bool* has_icc)
{
    memory_source source{file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, warnings, collect_error, collect_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, read_from_memory);
    png_read_info(png, info);
    *has_icc = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// The eXIf data libpng takes from a file's header chunks (before the image
// data); false when it reads none or fails. Plain data only across setjmp.
bool libpng_exif(const Bytes* file, std::string* warnings, Bytes* exif)
{
    memory_source source{file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, warnings, collect_error, collect_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, read_from_memory);
    png_read_info(png, info);
    png_uint_32 size = 0;
    png_bytep data = nullptr;
    const bool found = png_get_eXIf_1(png, info, &size, &data) != 0 && data;
    if (found) exif->assign(data, data + size);
    png_destroy_read_struct(&png, &info, nullptr);
    return found;
}

}  // namespace

TEST(PngRoad, LosslessKeepsVisiblePixelsAndChunkPolicy)
{
    struct Case {
        int color_type, depth;
        bool interlace, transparency;
    };
    const std::vector<Case> cases = {
        {0, 1, false, false}, {0, 2, true, false},  {0, 4, false, false}, {0, 8, false, true},
        {0, 16, false, false}, {2, 8, false, false}, {2, 8, true, true},   {2, 16, false, false},
        {3, 1, false, false}, {3, 2, false, true},  {3, 4, true, true},   {3, 8, false, true},
        {4, 8, false, false}, {4, 16, false, false}, {6, 8, false, false}, {6, 8, true, false},
        {6, 16, true, false},
    };
    temp_folder dir;
    int unchanged = 0;
    for (const Case& c : cases) {
        const Bytes plain = oracle::write_png(test_image(c.color_type, c.depth, c.interlace, c.transparency));
        ASSERT_FALSE(plain.empty());
        const Bytes input = pngfx::stored_idat(with_metadata(plain, c.color_type, c.depth));
        Bytes expected_pixels;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngfx::decode_rgba(input, expected_pixels, w, h));
        for (const char* effort : {"-png-s0", "-png-s2"})
            for (int strip = 0; strip <= 2; ++strip) {
                std::vector<std::string> options = {"-lossless", effort};
                if (strip == 0) options.push_back("-nostrip");
                if (strip == 2) options.push_back("-strip");
                const std::string label = "type " + std::to_string(c.color_type) + " depth " + std::to_string(c.depth) +
                                          (c.interlace ? " interlaced" : "") + (c.transparency ? " tRNS " : " ") +
                                          effort + " strip " + std::to_string(strip);
                const road_run r = run_road(dir, input, options);
                if (c.depth == 16) {
                    // Would lose precision: refused and left alone.
                    EXPECT_EQ(r.status, 1) << label;
                    EXPECT_EQ(r.after, input) << label;
                    continue;
                }
                ASSERT_EQ(r.status, 0) << label;
                ASSERT_LE(r.after.size(), input.size()) << label;
                if (r.after == input) {
                    // Nothing smaller was found: the file stays as it was.
                    ++unchanged;
                    continue;
                }
                Bytes pixels;
                unsigned ow = 0, oh = 0;
                ASSERT_TRUE(pngfx::decode_rgba(r.after, pixels, ow, oh)) << label;
                EXPECT_EQ(ow, w) << label;
                EXPECT_EQ(oh, h) << label;
                EXPECT_TRUE(pngfx::same_visible_pixels(pixels, expected_pixels)) << label;
                expect_chunk_policy(input, r.after, strip, label);
            }
    }
    EXPECT_LE(unchanged, 6);  // the policy was seen on most files
}

TEST(PngRoad, AutomaticModeDecisions)
{
    struct Case {
        const char* name;
        oracle::Image image;
        color_class decided_class;
        png_mode decided_mode;
        int written_color_type;
    };
    const std::vector<Case> cases = {
        {"gray, 50 levels", pngfx::gray_levels(200, 120, 50), color_class::gray, png_mode::lossless, 0},
        {"three colours", pngfx::three_colors(150, 100), color_class::palette, png_mode::lossless, 3},
        {"photograph", pngfx::photo_rgb(320, 240), color_class::rgb, png_mode::posterize, 2},
        {"RGBA icon", pngfx::rgba_icon(64, 64), color_class::palette, png_mode::lossless, 3},
    };
    temp_folder dir;
    for (const Case& c : cases) {
        const Bytes input = pngfx::stored_idat(oracle::write_png(c.image));
        const road_run r = run_road(dir, input, {});
        ASSERT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.ff.color_class, c.decided_class) << c.name;
        EXPECT_EQ(r.ff.png_mode, c.decided_mode) << c.name;
        ASSERT_LT(r.after.size(), input.size()) << c.name;
        EXPECT_EQ(r.after[25], c.written_color_type) << c.name;
        Bytes before, after;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngfx::decode_rgba(input, before, w, h));
        ASSERT_TRUE(pngfx::decode_rgba(r.after, after, w, h)) << c.name;
        EXPECT_EQ(w, c.image.w) << c.name;
        EXPECT_EQ(h, c.image.h) << c.name;
        if (c.decided_mode == png_mode::lossless) {
            EXPECT_TRUE(pngfx::same_visible_pixels(before, after)) << c.name;
        }
    }
}

TEST(PngRoad, RefusalsLeaveTheFileAlone)
{
    const Bytes good = pngfx::stored_idat(oracle::write_png(pngfx::three_colors(40, 30)));
    const auto chunks = pngfx::split(good);
    Bytes no_iend(good.begin(), good.end() - 12);
    Bytes trailing = good;
    trailing.resize(good.size() + 16, 0x2A);  // data, not padding
    Bytes bad_crc = good;
    bad_crc[good.size() - 12 - 5] ^= 0x55;  // inside the IDAT's CRC
    Bytes truncated_data = pngfx::with_chunks(oracle::serialize({{"IHDR", oracle::ihdr_data(40, 30, 8, 2)}}), {}, {},
                                              {{"IDAT", Bytes(good.begin() + 41, good.begin() + 400)}, {"IEND", {}}});
    const Bytes huge = oracle::serialize({{"IHDR", oracle::ihdr_data(16384, 16384, 8, 2)},
                                          {"IDAT", oracle::zlib_stored(Bytes(100, 0))},
                                          {"IEND", {}}});
    // A gAMA chunk ahead of the damage: the decoder no longer checks CRCs
    // behind it, libpng does.
    Bytes rows;
    for (int y = 0; y < 30; ++y) {
        rows.push_back(0);
        for (int x = 0; x < 40; ++x) rows.push_back(static_cast<unsigned char>((x / 8 + y / 6) % 3));
    }
    const Bytes palette_png = oracle::serialize({{"IHDR", oracle::ihdr_data(40, 30, 8, 3)},
                                                 {"gAMA", {0, 0, 0xB1, 0x8F}},
                                                 {"PLTE", {200, 10, 10, 10, 200, 10, 10, 10, 200}},
                                                 {"IDAT", oracle::zlib_stored(rows)},
                                                 {"IEND", {}}});
    Bytes bad_palette = palette_png;
    bad_palette[8 + 25 + 16 + 8 + 4] ^= 0x40;  // a palette colour; its CRC stays as it was
    Bytes bad_trns = pngfx::with_chunks(palette_png, {}, {{"tRNS", {255, 0, 255}}}, {});
    bad_trns[8 + 25 + 16 + 21 + 8] ^= 0xFF;  // the first alpha: 255 becomes 0
    Bytes bad_idat_crc = palette_png;
    bad_idat_crc[palette_png.size() - 12 - 2] ^= 0x01;  // the IDAT's CRC
    {
        Bytes rgba;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngfx::decode_rgba(palette_png, rgba, w, h));
        ASSERT_FALSE(pngfx::decode_rgba(bad_palette, rgba, w, h));
        ASSERT_FALSE(pngfx::decode_rgba(bad_idat_crc, rgba, w, h));
        ASSERT_EQ(pngfx::types(bad_trns), (std::vector<std::string>{"IHDR", "gAMA", "PLTE", "tRNS", "IDAT", "IEND"}));
    }
    struct Case {
        const char* name;
        Bytes file;
    };
    temp_folder dir;
    for (const Case& c : std::vector<Case>{{"missing IEND", no_iend},
                                           {"bytes after IEND", trailing},
                                           {"IDAT CRC", bad_crc},
                                           {"image data cut short", truncated_data},
                                           {"16384 x 16384 header", huge},
                                           {"palette CRC behind gAMA", bad_palette},
                                           {"IDAT CRC behind gAMA", bad_idat_crc},
                                           {"tRNS CRC behind gAMA", bad_trns}}) {
        const road_run r = run_road(dir, c.file, {});
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_EQ(r.ff.status, r.status) << c.name;
        EXPECT_EQ(r.after, c.file) << c.name;
    }
}

namespace {

// Points the work folder at a folder of the test for as long as it lives.
struct work_folder_override {
    temp_folder folder;
    std::string saved;
    bool had = false;
    work_folder_override()
    {
        if (const char* v = std::getenv("LOCALAPPDATA")) {
            saved = v;
            had = true;
        }
        setenv("LOCALAPPDATA", folder.path.c_str(), 1);
    }
    ~work_folder_override()
    {
        if (had) setenv("LOCALAPPDATA", saved.c_str(), 1);
        else unsetenv("LOCALAPPDATA");
    }
    std::string result() const { return folder / "temp-result-png.png"; }
    std::string view() const { return folder / "temp-view.png"; }
    void clear() const
    {
        remove_file(result());
        remove_file(view());
    }
};

}  // namespace

TEST(PngRoad, PreviewFiles)
{
    work_folder_override work;
    temp_folder dir;
    const Bytes input = pngfx::stored_idat(oracle::write_png(pngfx::photo_rgb(120, 80)));
    Bytes original;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(input, original, w, h));

    struct Case {
        std::vector<std::string> options;
        bool result_file;  // temp-result-png.png written
        bool view_shows_original;
    };
    for (const Case& c : std::vector<Case>{{{"-preview"}, true, false},
                                           {{"-preview-original"}, false, true},
                                           {{"-preview", "-preview-original"}, true, true}}) {
        const std::string label = c.options.size() == 2 ? "both" : c.options[0];
        work.clear();
        const road_run r = run_road(dir, input, c.options);
        EXPECT_EQ(r.status, 0) << label;
        EXPECT_EQ(r.after, input) << label;
        const Bytes result = pngfx::read_file(work.result());
        const Bytes view = pngfx::read_file(work.view());
        Bytes result_pixels, view_pixels;
        unsigned rw = 0, rh = 0, vw = 0, vh = 0;
        if (c.result_file) {
            ASSERT_TRUE(pngfx::decode_rgba(result, result_pixels, rw, rh)) << label;
            EXPECT_EQ(rw, w) << label;
            EXPECT_EQ(rh, h) << label;
            EXPECT_LT(result.size(), input.size()) << label;
        } else {
            EXPECT_TRUE(result.empty()) << label;
        }
        ASSERT_TRUE(pngfx::decode_rgba(view, view_pixels, vw, vh)) << label;
        EXPECT_EQ(view[25], 6) << label;  // RGBA, 8 bits
        EXPECT_EQ(view_pixels, c.view_shows_original ? original : result_pixels) << label;
    }

    // Large pictures are viewed scaled down; only the decoded input is shown.
    work.clear();
    const road_run big = run_road(dir, oracle::write_png(pngfx::gray_levels(2000, 3000, 50)), {"-preview-original"});
    EXPECT_EQ(big.status, 0);
    EXPECT_EQ(big.ff.preview_tall, 1);
    EXPECT_EQ(big.ff.preview_wide, 1);
    Bytes view_pixels;
    unsigned vw = 0, vh = 0;
    ASSERT_TRUE(pngfx::decode_rgba(pngfx::read_file(work.view()), view_pixels, vw, vh));
    EXPECT_EQ(vw, 567u);
    EXPECT_EQ(vh, 850u);
    EXPECT_FALSE(file_exists(work.result()));

    // Without a usable work folder the preview fails and writes nothing.
    work.clear();
    setenv("LOCALAPPDATA", (work.folder / "missing").c_str(), 1);
    const road_run nowhere = run_road(dir, input, {"-preview"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.after, input);
    setenv("LOCALAPPDATA", work.folder.path.c_str(), 1);
    EXPECT_FALSE(file_exists(work.view()));

    // Inspection only: nothing is decoded or written.
    work.clear();
    const road_run check = run_road(dir, input, {"-preview-check"});
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.after, input);
    EXPECT_FALSE(file_exists(work.view()));
}

namespace {

// The input's pixels resized as the road resizes them with option.
bool resized_pixels(const Bytes& input, const std::string& option, Bytes& pixels)
{
    unsigned w = 0, h = 0;
    if (!pngfx::decode_rgba(input, pixels, w, h)) return false;
    file_flags ff = pngfx::flags_for({option}, uint32_t(input.size()));
    ff.width = w;
    ff.height = h;
    ff.pixel_count = w * h;
    ff.channels = 4;
    resize_image(pixels, &ff);
    return true;
}

}  // namespace

TEST(PngRoad, AnimatedFilesAreLeftAlone)
{
    work_folder_override work;
    temp_folder dir;
    const Bytes still = oracle::write_png(pngfx::three_colors(20, 10));
    const Bytes animated = pngfx::stored_idat(pngfx::with_chunks(still, {{"acTL", {0, 0, 0, 1, 0, 0, 0, 0}}}, {}, {}));
    // acTL without any fcTL: the APNG road finds no animation frame and fails it.
    const road_run plain = run_road(dir, animated, {});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.after, animated);
    EXPECT_EQ(plain.ff.preview_unsupported, 0);
    const road_run preview = run_road(dir, animated, {"-preview"});
    EXPECT_EQ(preview.status, 0);
    EXPECT_EQ(preview.after, animated);
    EXPECT_EQ(preview.ff.preview_unsupported, 1);
    EXPECT_FALSE(file_exists(work.view()));
}

TEST(PngRoad, PosterizeFallbackKeepsTheResize)
{
    // A smooth gradient that libpng's filters store in under 1 KB: dithered
    // posterisation only makes it larger, so the lossless fallback runs.
    oracle::Image img;
    img.w = 300;
    img.h = 300;
    img.color_type = 2;
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x)
            img.rows.insert(img.rows.end(), {uint8_t(x * 255 / 299), uint8_t(y * 255 / 299), 128});
    const Bytes input = oracle::write_png(img);
    temp_folder dir;
    const road_run r = run_road(dir, input, {"-resize=200"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.ff.png_mode, png_mode::posterize);

    // The fallback encodes the resized pixels losslessly.
    Bytes pixels, after;
    ASSERT_TRUE(resized_pixels(input, "-resize=200", pixels));
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(r.after, after, w, h));
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 200u);
    EXPECT_EQ(after, pixels);
}

// Grain of 121 gray levels, a photograph's by the count, averages down to a
// few dozen levels when resized: the lossless encoding of the resized pixels
// stays on the full picture's photographic road instead of trying every
// filter, and still gives back exactly the resized pixels.
TEST(PngRoad, ResizedLosslessEncodingTakesTheFullPicturesRoad)
{
    oracle::Image img;
    img.w = 400;
    img.h = 400;
    img.color_type = 0;
    uint32_t seed = 7;
    for (unsigned i = 0; i < img.w * img.h; ++i) img.rows.push_back(uint8_t(68 + pngfx::lcg_next(seed) % 121));
    const Bytes input = oracle::write_png(img);
    temp_folder dir;
    const road_run r = run_road(dir, input, {"-resize=40"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.ff.png_mode, png_mode::lossless);
    EXPECT_EQ(r.ff.photographic, 1);

    Bytes pixels, after;
    ASSERT_TRUE(resized_pixels(input, "-resize=40", pixels));
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(r.after, after, w, h));
    EXPECT_EQ(w, 40u);
    EXPECT_EQ(after, pixels);
}

namespace {

size_t distinct_colors(const Bytes& rgba)
{
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        seen.insert(uint32_t{rgba[i]} << 24 | uint32_t{rgba[i + 1]} << 16 | uint32_t{rgba[i + 2]} << 8 | rgba[i + 3]);
    return seen.size();
}

}  // namespace

// A resize's blends are no palette's colours yet: when they fit a palette, the
// quantiser still reduces them as far as the quality allows (a faint glow on
// dark teal, a few hundred colours a level or two apart, keeps about a
// quarter), and a second run keeps the pixels of that palette.
TEST(PngRoad, AResizesBlendsAreQuantisedLikeAnyColours)
{
    oracle::Image img;
    img.w = 480;
    img.h = 270;
    img.color_type = 2;
    uint32_t seed = 1;
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) {
            const int t = int(8 * (x + y) / (img.w + img.h));
            for (int base : {10, 70, 90}) img.rows.push_back(uint8_t(base + t + int(pngfx::lcg_next(seed) % 5) - 2));
        }
    const Bytes input = oracle::write_png(img);
    temp_folder dir;
    const road_run r = run_road(dir, input, {"-resize=200"});
    ASSERT_EQ(r.status, 0);

    Bytes resized, after;
    ASSERT_TRUE(resized_pixels(input, "-resize=200", resized));
    ASSERT_LE(distinct_colors(resized), 256u);  // they fit a palette
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(r.after, after, w, h));
    EXPECT_EQ(w, 200u);
    EXPECT_LT(distinct_colors(after) * 2, distinct_colors(resized));

    const road_run again = run_road(dir, r.after, {"-resize=200"});
    ASSERT_EQ(again.status, 0);
    Bytes twice;
    ASSERT_TRUE(pngfx::decode_rgba(again.after, twice, w, h));
    EXPECT_EQ(twice, after);
}

// A strip whose short side would round to 0 or not shrink is scaled all the
// same, its short side kept at 1 pixel: the long side reaches the target and
// the two tones average out (a very long strip is box-averaged first).
TEST(PngRoad, ResizeShrinksThinStrips)
{
    struct Case {
        unsigned w, h, want_w, want_h;
    };
    const Case cases[] = {{2000, 10, 24, 1}, {1, 500, 1, 24}, {40000, 1, 24, 1}};
    temp_folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // First half of the long side black, second half white.
        oracle::Image img;
        img.w = c.w;
        img.h = c.h;
        img.color_type = 2;
        for (unsigned y = 0; y < c.h; ++y)
            for (unsigned x = 0; x < c.w; ++x) {
                const bool white = c.w > c.h ? x >= c.w / 2 : y >= c.h / 2;
                img.rows.insert(img.rows.end(), 3, white ? 255 : 0);
            }
        const Bytes input = pngfx::stored_idat(oracle::write_png(img));
        const road_run r = run_road(dir, input, {"-resize=24"});
        ASSERT_EQ(r.status, 0);
        Bytes rgba;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngfx::decode_rgba(r.after, rgba, w, h));
        EXPECT_EQ(w, c.want_w);
        EXPECT_EQ(h, c.want_h);
        ASSERT_EQ(rgba.size(), size_t{w} * h * 4);
        double sum = 0;
        for (size_t i = 0; i < rgba.size(); i += 4) {
            EXPECT_EQ(rgba[i], rgba[i + 1]);
            EXPECT_EQ(rgba[i + 3], 255);
            sum += rgba[i];
        }
        EXPECT_NEAR(sum / (w * h), 127.5, 4);
        EXPECT_LE(rgba[0], 8);
        EXPECT_GE(rgba[rgba.size() - 4], 247);
    }
}

// Viewers turn a PNG by the orientation of its eXIf chunk: one that turns the
// picture stays by default and with -lossless (before the image data, where
// PNG wants it, its bytes unchanged); -strip drops it, a damaged one too, and
// so does the default level when it says upright or cannot be read.
TEST(PngRoad, ExifThatTurnsThePictureIsKept)
{
    Bytes cut = pngfx::exif_tiff(true, 6);
    cut.resize(31);
    struct Case {
        const char* name;
        Bytes tiff;
        int where;  // 1 before the image data, 2 after it
        bool bad_crc;
        std::vector<std::string> options;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"big-endian 6", pngfx::exif_tiff(true, 6), 1, false, {}, true},
        {"little-endian 6", pngfx::exif_tiff(false, 6), 1, false, {}, true},
        {"big-endian 6 -lossless", pngfx::exif_tiff(true, 6), 1, false, {"-lossless"}, true},
        {"little-endian 6 -lossless", pngfx::exif_tiff(false, 6), 1, false, {"-lossless"}, true},
        {"after the image data", pngfx::exif_tiff(false, 8), 2, false, {}, true},
        {"6 -strip", pngfx::exif_tiff(true, 6), 1, false, {"-strip"}, false},
        {"upright", pngfx::exif_tiff(true, 1), 1, false, {}, false},
        {"upright -nostrip", pngfx::exif_tiff(true, 1), 1, false, {"-nostrip"}, true},
        {"wrong CRC -strip", pngfx::exif_tiff(true, 6), 1, true, {"-strip"}, false},
        {"cut off", cut, 1, false, {}, false},
    };
    temp_folder dir;
    const Bytes plain = oracle::write_png(pngfx::photo_rgb(64, 32));
    Bytes expected_pixels;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(plain, expected_pixels, w, h));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunk exif{"eXIf", c.tiff};
        exif.bad_crc = c.bad_crc;
        const std::vector<Chunk> one = {exif};
        const Bytes input = pngfx::stored_idat(pngfx::with_chunks(plain, {}, c.where == 1 ? one : std::vector<Chunk>{},
                                                                  c.where == 2 ? one : std::vector<Chunk>{}));
        const road_run r = run_road(dir, input, c.options);
        ASSERT_EQ(r.status, 0);
        ASSERT_LT(r.after.size(), input.size());
        Bytes pixels;
        unsigned ow = 0, oh = 0;
        ASSERT_TRUE(pngfx::decode_rgba(r.after, pixels, ow, oh));
        EXPECT_EQ(ow, 64u);
        EXPECT_EQ(oh, 32u);

        const std::vector<std::string> types = pngfx::types(r.after);
        EXPECT_EQ(std::count(types.begin(), types.end(), "eXIf"), c.kept ? 1 : 0);
        std::string warnings;
        Bytes seen;
        EXPECT_EQ(libpng_exif(&r.after, &warnings, &seen), c.kept) << warnings;
        if (c.kept) {
            EXPECT_EQ(seen, c.tiff);
            EXPECT_LT(position_of(types, "eXIf"), position_of(types, "IDAT"));
        }
    }
}

// A kept profile must fit the colour type of the result: a gray PNG may carry
// only a GRAY profile and a colour PNG only an RGB one. The encodings keep to
// the types the profile fits; only a profile that fits no type the pixels can
// take (a GRAY one on colour pixels) is dropped.
TEST(PngRoad, KeptProfileFitsTheOutputColorType)
{
    // Gray values under varied alpha: more than 256 colours, so the result
    // is gray with alpha rather than a palette.
    const oracle::Image photo = pngfx::photo_rgb(32, 24);
    oracle::Image gray_rgb = photo, gray = photo;
    gray_rgb.color_type = 6;
    gray.color_type = 4;
    gray_rgb.rows.clear();
    gray.rows.clear();
    for (unsigned y = 0; y < photo.h; ++y)
        for (unsigned x = 0; x < photo.w; ++x) {
            const uint8_t v = photo.rows[(size_t{y} * photo.w + x) * 3], a = uint8_t(255 - y * 4);
            gray_rgb.rows.insert(gray_rgb.rows.end(), {v, v, v, a});
            gray.rows.insert(gray.rows.end(), {v, a});
        }

    struct Case {
        const char* name;
        const oracle::Image& image;
        Bytes profile;
        bool gray_output;
        bool kept;
    };
    const Case cases[] = {
        {"RGB profile, gray values in RGBA", gray_rgb, pngfx::iccp_data(), false, true},
        {"GRAY profile, gray image with alpha", gray, pngfx::gray_iccp_data(), true, true},
        {"GRAY profile, colour image", photo, pngfx::gray_iccp_data(), false, false},
        {"RGB profile, colour image", photo, pngfx::iccp_data(), false, true},
    };
    temp_folder dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = pngfx::stored_idat(pngfx::with_chunks(oracle::write_png(c.image), {{"iCCP", c.profile}}, {}, {}));
        const road_run r = run_road(dir, input, {"-lossless"});
        ASSERT_EQ(r.status, 0);
        ASSERT_LT(r.after.size(), input.size());
        EXPECT_EQ(r.after[25] == 0 || r.after[25] == 4, c.gray_output);
        Bytes before_px, after_px;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngfx::decode_rgba(input, before_px, w, h));
        ASSERT_TRUE(pngfx::decode_rgba(r.after, after_px, w, h));
        EXPECT_TRUE(pngfx::same_visible_pixels(before_px, after_px));

        // Kept means the input's chunk, byte for byte.
        const auto in_chunks = pngfx::split(input);
        const auto iccp = std::find_if(in_chunks.begin(), in_chunks.end(), [](const pngfx::chunk& k) { return k.type == "iCCP"; });
        ASSERT_NE(iccp, in_chunks.end());
        int profiles = 0;
        for (const auto& k : pngfx::split(r.after))
            if (k.type == "iCCP") {
                ++profiles;
                EXPECT_TRUE(k.whole == iccp->whole);
            }
        EXPECT_EQ(profiles, c.kept ? 1 : 0);
        // libpng takes what is there and has nothing to complain about.
        std::string warnings;
        bool has_icc = false;
        ASSERT_TRUE(libpng_header_view(&r.after, &warnings, &has_icc)) << warnings;
        EXPECT_EQ(warnings, "");
        EXPECT_EQ(has_icc, c.kept);
    }
}

namespace {

// A 32 x 32 palette picture: 31 opaque colours and 9 fully transparent
// entries whose hidden colours all differ; the first pixel is transparent.
oracle::Image hidden_color_palette()
{
    oracle::Image img;
    img.w = img.h = 32;
    img.color_type = 3;
    for (unsigned i = 0; i < 40; ++i) {
        img.palette.insert(img.palette.end(), {uint8_t(i * 6), uint8_t(250 - i * 5), uint8_t(i * 37)});
        img.trns.push_back(i < 9 ? 0 : 255);
    }
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) {
            const bool hidden = (x / 4 + y / 4) % 3 == 0;
            img.rows.push_back(uint8_t(hidden ? (x / 4 + y) % 9 : 9 + (x * 3 + y / 2) % 31));
        }
    return img;
}

// RGB pixels that are all gray, every one a level of its own: too many
// colours for a palette of this size, so the encoder would pick 8-bit gray.
oracle::Image gray_in_rgb()
{
    oracle::Image img;
    img.w = 20;
    img.h = 12;
    img.color_type = 2;
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) {
            const uint8_t v = uint8_t(x * 12 + y);
            img.rows.insert(img.rows.end(), {v, v, v});
        }
    return img;
}

// A gray picture of four levels, which the encoder would write as a 2-bit palette.
oracle::Image four_grays()
{
    oracle::Image img;
    img.w = 40;
    img.h = 30;
    img.color_type = 0;
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) img.rows.push_back(uint8_t(((x / 5 + y / 3) % 4) * 60 + 20));
    return img;
}

// A 64 x 64 icon of a ring, a disc and a bar with two-pixel soft edges, in
// black, green and red: some 270 colours that quantise to fewer, while the
// lossless encoding stays the smallest.
oracle::Image soft_edged_icon()
{
    oracle::Image img;
    img.w = img.h = 64;
    img.color_type = 6;
    const double n = 64, soft = 2;
    auto cover = [&](double d) { return std::max(0.0, std::min(1.0, 0.5 - d / soft)); };
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) {
            const double cx = x + 0.5 - n / 2, cy = y + 0.5 - n / 2;
            const double ring = cover(std::abs(std::hypot(cx, cy) - n * 0.36) - n * 0.07);
            const double disc = cover(std::hypot(cx - n * 0.12, cy + n * 0.06) - n * 0.22);
            const double bar = cover(std::max(std::abs(cx + n * 0.15) - n * 0.05, std::abs(cy - n * 0.1) - n * 0.3));
            const double a = 1 - (1 - ring) * (1 - disc) * (1 - bar);
            if (a <= 0) {
                img.rows.insert(img.rows.end(), {0, 0, 0, 0});
                continue;
            }
            const double total = ring + disc + bar;
            img.rows.insert(img.rows.end(), {uint8_t(std::lround(200 * bar / total)),
                                             uint8_t(std::lround(255 * disc / total)), 0,
                                             uint8_t(std::lround(255 * a))});
        }
    return img;
}

Bytes profile_of(const Bytes& png)
{
    for (const auto& c : pngfx::split(png))
        if (c.type == "iCCP") return c.whole;
    return {};
}

}  // namespace

// Pictures each of which once came back with less than it carried, or larger
// than it had to be.
TEST(PngRoad, WhatThePictureCarriesSurvives)
{
    const std::string name("Broken");
    Bytes unreadable(name.begin(), name.end());
    unreadable.insert(unreadable.end(), {0, 0, 0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF});
    const Bytes hidden = pngfx::stored_idat(oracle::write_png(hidden_color_palette()));
    const Bytes gray_rgb_profile =
        pngfx::stored_idat(pngfx::with_chunks(oracle::write_png(gray_in_rgb()), {{"iCCP", pngfx::iccp_data()}}, {}, {}));
    const Bytes gray_gray_profile = pngfx::stored_idat(
        pngfx::with_chunks(oracle::write_png(four_grays()), {{"iCCP", pngfx::gray_iccp_data()}}, {}, {}));
    const Bytes broken_profile = pngfx::stored_idat(pngfx::with_chunks(
        oracle::write_png(pngfx::photo_rgb(40, 30)), {{"iCCP", unreadable}, {"gAMA", {0, 0, 0xB1, 0x8F}}}, {}, {}));
    const Bytes icon = oracle::write_png(soft_edged_icon());

    enum class expect { every_colour, profile_and_colour_type, failed_untouched };
    struct Case {
        const char* name;
        const Bytes& input;
        std::vector<std::string> options;
        expect what;
        std::vector<int> color_types;  // the result's allowed types
    };
    const std::vector<Case> cases = {
        {"hidden colours, -png-s1", hidden, {"-lossless", "-noalpha", "-png-s1"}, expect::every_colour, {3}},
        {"hidden colours, -png-s2", hidden, {"-lossless", "-noalpha", "-png-s2"}, expect::every_colour, {3}},
        {"hidden colours, default effort", hidden, {"-lossless", "-noalpha"}, expect::every_colour, {3}},
        {"gray pixels, RGB profile", gray_rgb_profile, {"-lossless"}, expect::profile_and_colour_type, {2, 3, 6}},
        {"gray pixels, RGB profile, -png-s0", gray_rgb_profile, {"-lossless", "-png-s0"},
         expect::profile_and_colour_type, {2, 3, 6}},
        {"four grays, gray profile", gray_gray_profile, {"-lossless"}, expect::profile_and_colour_type, {0, 4}},
        {"four grays, gray profile, automatic", gray_gray_profile, {}, expect::profile_and_colour_type, {0, 4}},
        {"-srgb, unreadable profile", broken_profile, {"-srgb"}, expect::failed_untouched, {}},
        {"unreadable profile, kept", broken_profile, {"-lossless"}, expect::failed_untouched, {}},
        {"unreadable profile, -strip drops it", broken_profile, {"-lossless", "-strip"}, expect::every_colour,
         {2, 6}},
    };
    temp_folder dir;
    auto check = [&](const Case& c) {
        const road_run r = run_road(dir, c.input, c.options);
        if (c.what == expect::failed_untouched) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.after, c.input);
            return;
        }
        ASSERT_EQ(r.status, 0);
        ASSERT_LT(r.after.size(), c.input.size());
        Bytes before, after;
        unsigned w = 0, h = 0;
        ASSERT_TRUE(pngfx::decode_rgba(c.input, before, w, h));
        ASSERT_TRUE(pngfx::decode_rgba(r.after, after, w, h));
        // Every byte of every pixel, the colours under transparent ones too.
        EXPECT_EQ(after, before);
        EXPECT_NE(std::find(c.color_types.begin(), c.color_types.end(), r.after[25]), c.color_types.end())
            << "colour type " << int(r.after[25]);
        if (c.what == expect::profile_and_colour_type) {
            EXPECT_EQ(profile_of(r.after), profile_of(c.input));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }

    // The automatic mode may trade quality for size, never for a larger file.
    const road_run automatic = run_road(dir, icon, {});
    const road_run lossless = run_road(dir, icon, {"-lossless"});
    ASSERT_EQ(automatic.status, 0);
    ASSERT_EQ(lossless.status, 0);
    ASSERT_LT(lossless.after.size(), icon.size());
    EXPECT_LE(automatic.after.size(), lossless.after.size());
}

// Two pictures under a memory budget that fits only one of them at a time
// both get done, one after the other, and the budget decides only when.
TEST(PngRoad, TwoPicturesUnderABudgetForOneRunInTurn)
{
    temp_folder dir;
    const Bytes files[2] = {pngfx::stored_idat(oracle::write_png(pngfx::photo_rgb(160, 120))),
                            pngfx::stored_idat(oracle::write_png(pngfx::rgba_icon(150, 130)))};
    const uint64_t before = memory_budget_capacity();
    memory_budget_set_capacity(1);  // each picture needs more: it runs alone
    uint8_t status[2] = {255, 255};
    std::thread workers[2];
    for (int i = 0; i < 2; ++i) {
        pngfx::write_file(dir / (std::to_string(i) + ".png"), files[i]);
        workers[i] = std::thread([&, i] {
            file_flags ff = pngfx::flags_for({"-lossless"}, uint32_t(files[i].size()));
            status[i] = optimize_png_file(dir / (std::to_string(i) + ".png"), &ff);
        });
    }
    for (std::thread& w : workers)
        w.join();
    EXPECT_EQ(memory_budget_peak(), 1u);
    memory_budget_set_capacity(before);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status[i], 0) << i;
        const Bytes after = pngfx::read_file(dir / (std::to_string(i) + ".png"));
        EXPECT_LT(after.size(), files[i].size()) << i;
        Bytes a, b;
        unsigned w, h;
        ASSERT_TRUE(pngfx::decode_rgba(files[i], a, w, h));
        ASSERT_TRUE(pngfx::decode_rgba(after, b, w, h));
        EXPECT_TRUE(pngfx::same_visible_pixels(a, b)) << i;
    }
}

namespace {

// 64 x 64: the left half four opaque colours, the right half fully
// transparent over eight other colours; twelve colours in all.
oracle::Image twelve_colors()
{
    static const uint8_t seen[4][3] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
    static const uint8_t unseen[8][3] = {{10, 20, 30}, {250, 100, 0}, {0, 128, 255}, {77, 77, 200},
                                         {130, 5, 60}, {12, 240, 180}, {99, 99, 1},  {255, 255, 255}};
    oracle::Image img;
    img.w = img.h = 64;
    img.color_type = 6;
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) {
            const uint8_t* c = x < 32 ? seen[y / 16] : unseen[y / 8];
            img.rows.insert(img.rows.end(), {c[0], c[1], c[2], uint8_t(x < 32 ? 255 : 0)});
        }
    return img;
}

// 40 palette entries, four of them fully transparent over different colours.
oracle::Image palette_with_four_hidden()
{
    oracle::Image img;
    img.w = img.h = 64;
    img.color_type = 3;
    for (unsigned i = 0; i < 40; ++i) {
        img.palette.insert(img.palette.end(), {uint8_t(i * 97 + 11), uint8_t(i * 53 + 70), uint8_t(i * 29 + 5)});
        img.trns.push_back(i >= 36 ? 0 : 255);
    }
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) img.rows.push_back(uint8_t((x / 4 + y / 8) * 7 % 40));
    return img;
}

// 64 x 32: a smooth opaque left half, and 1,024 fully transparent pixels of
// random colours on the right.
oracle::Image random_hidden_colors()
{
    oracle::Image img;
    img.w = 64;
    img.h = 32;
    img.color_type = 6;
    uint32_t seed = 12345;
    auto next = [&seed] { return uint8_t(pngfx::lcg_next(seed)); };
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) {
            if (x < 32) {
                img.rows.insert(img.rows.end(), {uint8_t(x * 8), uint8_t(y * 8), 128, 255});
            } else {
                const uint8_t r = next(), g = next(), b = next();
                img.rows.insert(img.rows.end(), {r, g, b, 0});
            }
        }
    return img;
}

// 192 x 128: a noisy gradient on the left three quarters (a picture the
// automatic mode posterises), random colours under alpha 0 on the right.
oracle::Image gradient_beside_hidden_colors()
{
    oracle::Image img;
    img.w = 192;
    img.h = 128;
    img.color_type = 6;
    uint32_t seed = 777;
    auto next = [&seed] { return uint8_t(pngfx::lcg_next(seed)); };
    for (unsigned y = 0; y < img.h; ++y)
        for (unsigned x = 0; x < img.w; ++x) {
            if (x < 144) {
                const unsigned r = std::min(255u, x * 256 / 144 + next() % 13);
                const unsigned g = std::min(255u, y * 2 + next() % 13);
                const unsigned b = std::min(255u, (x + y) + next() % 13);
                img.rows.insert(img.rows.end(), {uint8_t(r), uint8_t(g), uint8_t(b), 255});
            } else {
                const uint8_t r = next(), g = next(), b = next();
                img.rows.insert(img.rows.end(), {r, g, b, 0});
            }
        }
    return img;
}

}  // namespace

// With -noalpha the colours under fully transparent pixels are part of the
// picture in every mode: exact where the mode is lossless, otherwise near
// their own colour (never a fill colour or black).
TEST(PngRoad, NoalphaKeepsHiddenColoursInEveryMode)
{
    const Bytes twelve = pngfx::stored_idat(oracle::write_png(twelve_colors()));
    const Bytes palette = pngfx::stored_idat(oracle::write_png(palette_with_four_hidden()));
    const Bytes random = pngfx::stored_idat(oracle::write_png(random_hidden_colors()));
    const Bytes gradient = pngfx::stored_idat(oracle::write_png(gradient_beside_hidden_colors()));
    struct Picture {
        const char* name;
        const Bytes& file;
    };
    const Picture pictures[] = {{"twelve colours", twelve},
                                {"palette", palette},
                                {"random hidden", random},
                                {"gradient beside random hidden", gradient}};
    const std::vector<std::vector<std::string>> runs = {{"-noalpha"},           {"-noalpha", "-png-s0"},
                                                        {"-noalpha", "-png-s1"}, {"-noalpha", "-png-s2"},
                                                        {"-noalpha", "-png-s3"}, {"-noalpha", "-lossless"}};
    temp_folder dir;
    for (const Picture& p : pictures)
        for (const auto& options : runs) {
            SCOPED_TRACE(std::string(p.name) + " " + options.back());
            const road_run r = run_road(dir, p.file, options);
            ASSERT_EQ(r.status, 0);
            ASSERT_LT(r.after.size(), p.file.size());
            Bytes before, after;
            unsigned w = 0, h = 0;
            ASSERT_TRUE(pngfx::decode_rgba(p.file, before, w, h));
            ASSERT_TRUE(pngfx::decode_rgba(r.after, after, w, h));
            ASSERT_EQ(after.size(), before.size());
            if (options.back() == "-lossless") {
                EXPECT_EQ(after, before);
                continue;
            }
            uint64_t hidden = 0, error = 0, blackened = 0;
            for (size_t i = 0; i < before.size(); i += 4) {
                ASSERT_EQ(after[i + 3], before[i + 3]) << "alpha of pixel " << i / 4;
                if (before[i + 3] != 0) continue;
                ++hidden;
                for (int c = 0; c < 3; ++c) error += uint64_t(std::abs(int(after[i + c]) - int(before[i + c])));
                const bool black = after[i] == 0 && after[i + 1] == 0 && after[i + 2] == 0;
                blackened += black && (before[i] | before[i + 1] | before[i + 2]) != 0;
            }
            ASSERT_GT(hidden, 0u);
            EXPECT_LE(error, hidden * 3 * 16) << "mean error per channel above 16";
            EXPECT_LE(blackened * 16, hidden) << blackened << " of " << hidden << " hidden colours became black";
        }

    // The preview shows them too, in the view of the input and in the result.
    work_folder_override work;
    const road_run r = run_road(dir, random, {"-noalpha", "-lossless", "-preview", "-preview-original"});
    ASSERT_EQ(r.status, 0);
    Bytes before, view, result;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(random, before, w, h));
    ASSERT_TRUE(pngfx::decode_rgba(pngfx::read_file(work.view()), view, w, h));
    ASSERT_TRUE(pngfx::decode_rgba(pngfx::read_file(work.result()), result, w, h));
    EXPECT_TRUE(view == before);
    EXPECT_TRUE(result == before);
}

// The input's own image data with only the chunks a strip level keeps is
// always a candidate: on a picture the road cannot encode smaller (its own
// result at the highest effort, run again at effort 0) the dropped chunks
// still go. A kept chunk whose CRC is wrong is never written: "-nostrip"
// leaves such a file as it is with status 2.
TEST(PngRoad, StripLevelsDropTheirChunksWhenNoSmallerEncodingIsFound)
{
    temp_folder dir;
    oracle::Image gray = pngfx::photo_rgb(128, 96);
    gray.color_type = 0;
    Bytes rows;
    for (size_t i = 0; i < gray.rows.size(); i += 3) rows.push_back(gray.rows[i + 1]);
    gray.rows = rows;
    const road_run best = run_road(dir, oracle::write_png(gray), {"-lossless", "-strip"});
    ASSERT_EQ(best.status, 0);
    const std::vector<Chunk> early = {{"gAMA", {0, 0, 0xB1, 0x8F}},
                                      {"cHRM", Bytes(32, 1)},
                                      {"eXIf", pngfx::exif_tiff(true, 8)}};
    const Bytes input = pngfx::with_chunks(best.after, early, {}, {});
    Bytes pixels;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(input, pixels, w, h));

    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> kept;  // ancillary chunks left, in order
    };
    const Case cases[] = {
        {{"-strip", "-png-s0"}, {}},
        {{"-lossless", "-strip", "-png-s0"}, {}},
        {{"-png-s0"}, {"eXIf"}},
        {{"-nostrip", "-png-s0"}, {"gAMA", "cHRM", "eXIf"}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& o : c.options) label += o + " ";
        SCOPED_TRACE(label);
        const road_run r = run_road(dir, input, c.options);
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> ancillary;
        for (const std::string& t : pngfx::types(r.after))
            if (t != "IHDR" && t != "PLTE" && t != "tRNS" && t != "IDAT" && t != "IEND") ancillary.push_back(t);
        EXPECT_EQ(ancillary, c.kept);
        Bytes after;
        ASSERT_TRUE(pngfx::decode_rgba(r.after, after, w, h));
        EXPECT_EQ(after, pixels);
    }

    // A damaged text chunk: kept by "-nostrip", so the file stays as it is;
    // dropped by the default level, so the rewrite goes on without it.
    const Bytes damaged = pngfx::stored_idat(
        pngfx::with_chunks(oracle::write_png(pngfx::photo_rgb(64, 48)), {{"tEXt", {'A', 0, 'b'}, true}}, {}, {}));
    road_run r = run_road(dir, damaged, {"-nostrip"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.after, damaged);
    r = run_road(dir, damaged, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_LT(r.after.size(), damaged.size());
    for (const std::string& t : pngfx::types(r.after)) EXPECT_NE(t, "tEXt");
}
