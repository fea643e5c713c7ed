// The program on a folder that mixes PNG, JPEG, WebP and damaged files: exit
// codes as the driver's table gives them, and damaged files left byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "../driver/fixture_pictures.h"
#include "../driver/program_runner.h"
#include "../platform/temp_folder.h"
#include "png_file_fixture.h"

namespace {

using pngfx::Bytes;

// Runs the program in folder, with its work folder inside it.
program_runner::Result run_program(const std::string& folder, const std::vector<std::string>& args)
{
    setenv("LOCALAPPDATA", (folder + "/work").c_str(), 1);  // inherited by the program
    return program_runner::run(folder, args);
}

struct mixed_folder {
    temp_folder dir;
    std::map<std::string, Bytes> files;
    Bytes good, sixteen;

    mixed_folder()
    {
        mkdir((dir / "pics").c_str(), 0755);
        mkdir((dir / "work").c_str(), 0755);
        good = pngfx::stored_idat(oracle::write_png(pngfx::three_colors(60, 40)));
        oracle::Image deep = pngfx::photo_rgb(40, 30);
        deep.bit_depth = 16;
        Bytes rows;
        for (uint8_t v : deep.rows) rows.insert(rows.end(), {v, uint8_t(v ^ 0x5A)});
        deep.rows = rows;
        sixteen = oracle::write_png(deep);
        Bytes crc = good;
        crc.at(crc.size() - 14) ^= 1;  // inside the last IDAT's CRC
        Bytes trailing = good;
        trailing.resize(good.size() + 20, 0x2A);  // data behind IEND, not padding
        add("pics/good.png", good);
        const std::string jpeg = fixture_pictures::optimised_jpeg();
        add("pics/photo.jpg", Bytes(jpeg.begin(), jpeg.end()));
        const std::string webp("RIFF\0\0\0\0WEBPVP8L", 16);
        Bytes webp_bytes(webp.begin(), webp.end());
        webp_bytes.resize(120, 0);
        add("pics/anim.webp", webp_bytes);
        add("pics/cut.png", Bytes(good.begin(), good.begin() + long(good.size() / 2)));
        add("pics/crc.png", crc);
        add("pics/noiend.png", Bytes(good.begin(), good.end() - 12));
        add("pics/trailing.png", trailing);
        Bytes junk(good.begin(), good.begin() + 8);
        junk.resize(200, 0xAB);
        add("pics/junk.png", junk);
    }
    void add(const std::string& name, const Bytes& bytes)
    {
        pngfx::write_file(dir / name, bytes);
        files[name] = bytes;
    }
};

}  // namespace

TEST(PngCommandLine, MixedFolder)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        bool good_rewritten;
    };
    const std::vector<Case> cases = {
        {{"pics"}, 1, true},                       // damaged files fail, the run goes on
        {{"pics/good.png"}, 0, true},
        {{"pics/crc.png"}, 2, false},              // a lone input that failed
        {{"pics/noiend.png"}, 2, false},
        {{"pics/trailing.png"}, 2, false},
        {{"pics/cut.png", "pics/photo.jpg"}, 1, false},
        {{"-lossless", "pics/sixteen.png"}, 2, false},
        {{"pics/sixteen.png"}, 0, false},
        {{"-preview", "pics/good.png"}, 0, false},
        {{"pics/photo.jpg", "pics/anim.webp"}, 0, false},
    };
    for (const Case& c : cases) {
        mixed_folder fx;
        fx.add("pics/sixteen.png", fx.sixteen);
        std::string label;
        for (auto& a : c.args) label += a + " ";
        const program_runner::Result r = run_program(fx.dir.path, c.args);
        EXPECT_EQ(r.code, c.code) << label;
        EXPECT_EQ(r.out, "") << label;
        EXPECT_EQ(r.err, "") << label;
        for (const auto& f : fx.files) {
            const Bytes now = pngfx::read_file(fx.dir / f.first);
            if (f.first == "pics/good.png" && c.good_rewritten) {
                EXPECT_LT(now.size(), f.second.size()) << label;
                Bytes a, b;
                unsigned w = 0, h = 0;
                ASSERT_TRUE(pngfx::decode_rgba(now, a, w, h)) << label;
                ASSERT_TRUE(pngfx::decode_rgba(f.second, b, w, h)) << label;
                EXPECT_EQ(a, b) << label;
            } else if (f.first == "pics/sixteen.png" && (c.args == std::vector<std::string>{"pics/sixteen.png"} ||
                                                          c.args == std::vector<std::string>{"pics"})) {
                EXPECT_LT(now.size(), f.second.size()) << label;  // taken to 8 bits
            } else {
                EXPECT_EQ(now, f.second) << label << f.first;
            }
        }
    }

    // Quiet: the per-file results combined, nonzero because of the damaged files.
    mixed_folder fx;
    const program_runner::Result quiet = run_program(fx.dir.path, {"-quiet", "pics"});
    EXPECT_NE(quiet.code, 0);
    EXPECT_NE(quiet.code, 2);
}

namespace {

// One picture file alone in a folder of its own; the program's runs on it.
struct single_picture {
    temp_folder dir;
    std::string name = "pic.png";

    explicit single_picture(const Bytes& png)
    {
        mkdir((dir / "work").c_str(), 0755);
        pngfx::write_file(dir / name, png);
    }
    Bytes run(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = options;
        args.push_back(name);
        EXPECT_EQ(run_program(dir.path, args).code, 0);
        return pngfx::read_file(dir / name);
    }
};

Bytes decoded(const Bytes& png)
{
    Bytes rgba;
    unsigned w = 0, h = 0;
    EXPECT_TRUE(pngfx::decode_rgba(png, rgba, w, h));
    return rgba;
}

// R across, G down, B their mean: every default result is pixel-exact.
oracle::Image gradient(unsigned w, unsigned h)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 2;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const unsigned r = w > 1 ? x * 255 / (w - 1) : 0, g = h > 1 ? y * 255 / (h - 1) : 0;
            img.rows.insert(img.rows.end(), {uint8_t(r), uint8_t(g), uint8_t((r + g) / 2)});
        }
    return img;
}

}  // namespace

// The default mode may lose quality only to be smaller: its result is never
// larger than what -lossless writes at the same effort.
TEST(PngCommandLine, DefaultResultIsNeverLargerThanLossless)
{
    const std::vector<std::vector<std::string>> efforts = {{}, {"-png-s0"}, {"-png-s2"}, {"-png-s3"}};
    const std::pair<unsigned, unsigned> sizes[] = {{256, 256}, {1, 300}};
    for (const auto& size : sizes) {
        const Bytes original = pngfx::stored_idat(oracle::write_png(gradient(size.first, size.second)));
        for (const auto& effort : efforts) {
            std::string label = std::to_string(size.first) + "x" + std::to_string(size.second);
            for (const auto& o : effort) label += " " + o;
            single_picture automatic(original), lossless(original);
            const Bytes a = automatic.run(effort);
            std::vector<std::string> l = effort;
            l.push_back("-lossless");
            const Bytes b = lossless.run(l);
            EXPECT_LE(a.size(), b.size()) << label;
            EXPECT_EQ(decoded(b), decoded(original)) << label;
        }
    }
}

namespace {

// A shaded round icon with soft edges and a little noise: more colours than a
// palette holds, so the default mode quantises it to one.
oracle::Image shaded_icon(unsigned size)
{
    oracle::Image img;
    img.w = img.h = size;
    img.color_type = 6;
    uint32_t seed = 7;
    const auto noise = [&seed] { return int(pngfx::lcg_next(seed) % 7) - 3; };
    const auto level = [](double v) { return uint8_t(std::lround(std::clamp(v, 0.0, 255.0))); };
    const double c = size / 2.0, r = size * 0.42;
    for (unsigned y = 0; y < size; ++y)
        for (unsigned x = 0; x < size; ++x) {
            const double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
            const double shade = std::max(0.0, 1 - d / r);
            const int n = noise();
            img.rows.insert(img.rows.end(), {level(60 + 150 * shade + x * 0.3 + n), level(90 + 100 * shade + y * 0.4 + n),
                                             level(180 - 80 * shade + n), level(std::clamp(r - d + 0.5, 0.0, 1.0) * 255)});
        }
    return img;
}

// A band of one colour speckled at equal brightness (each pixel one level off
// in two channels) above steep noisy ramps. The speckled pairs count as flat
// and smooth: the picture is posterised. Posterising makes the band one
// colour, so the smoothness share falls to nothing while the flat and changed
// shares stay as they were, the figures by which the score then picks a
// palette for the posterised picture.
oracle::Image speckled_band_over_ramps(unsigned w, unsigned h)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 2;
    constexpr int speckle[7][3] = {{0, 0, 0}, {1, -1, 0}, {-1, 1, 0}, {1, 0, -1}, {-1, 0, 1}, {0, 1, -1}, {0, -1, 1}};
    const auto ramp = [](unsigned u) { return int(u % 16 < 8 ? u % 16 : 16 - u % 16); };  // 0..8..0
    const unsigned band = h * 12 / 25;
    uint32_t seed = 1;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            if (y < band) {
                const int* d = speckle[pngfx::lcg_next(seed) % 7];
                img.rows.insert(img.rows.end(), {uint8_t(150 + d[0]), uint8_t(120 + d[1]), uint8_t(100 + d[2])});
                continue;
            }
            // 12 levels a pixel in red, less in green and blue: no neighbours are near.
            const int r = 12 * (ramp(x) + ramp(y - band));
            const int base[3] = {40 + r, 50 + r * 4 / 5, 60 + r * 3 / 5};
            for (int c = 0; c < 3; ++c)
                img.rows.push_back(uint8_t(base[c] + int(pngfx::lcg_next(seed) % 9) - 4));
        }
    return img;
}

}  // namespace

// A file the default mode wrote comes through a second default run with the
// same pixels: nothing more is lost on the way, whether it was posterised or
// quantised to a palette.
TEST(PngCommandLine, ASecondDefaultRunKeepsThePixelsOfTheFirst)
{
    for (const oracle::Image& image :
         {pngfx::photo_rgb(200, 150), shaded_icon(96), speckled_band_over_ramps(256, 192)}) {
        SCOPED_TRACE(image.w);
        const Bytes original = oracle::write_png(image);
        single_picture pic(original);
        const Bytes first = pic.run({});
        const Bytes once = decoded(first);
        ASSERT_NE(once, decoded(original));  // the picture went lossy
        const Bytes twice = decoded(pic.run({}));
        EXPECT_EQ(twice, once);
    }
}

namespace {

// Clip art: a radial gradient with a little noise behind a flat ellipse and a
// white disc, edges antialiased (4 x 4 samples a pixel). The default mode
// quantises it to a full palette.
oracle::Image clip_art(unsigned size)
{
    oracle::Image img;
    img.w = img.h = size;
    img.color_type = 2;
    const double w = size, c = size / 2.0;
    for (unsigned y = 0; y < size; ++y)
        for (unsigned x = 0; x < size; ++x) {
            const double t = std::min(1.0, std::hypot(x + 0.5 - c, y + 0.5 - c) / (w * 0.7));
            const double bg[3] = {255 * (1 - t) + 204 * t, 238 * (1 - t) + 68 * t, 136 * (1 - t)};
            int in_ellipse = 0, in_disc = 0;
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                    const double ex = (px - c) / (w * 0.3), ey = (py - c) / (w * 0.2);
                    in_ellipse += ex * ex + ey * ey <= 1;
                    in_disc += std::hypot(px - c, py - c) <= w * 0.1;
                }
            const double e = in_ellipse / 16.0, d = in_disc / 16.0, flat[3] = {34, 68, 136};
            const int n = int((x * 7919 + y * 104729) % 5) - 2;
            for (int k = 0; k < 3; ++k) {
                const double v = (bg[k] * (1 - e) + flat[k] * e) * (1 - d) + 255 * d;
                img.rows.push_back(uint8_t(std::clamp(int(v + 0.5) + (k < 2 ? n : 0), 0, 255)));
            }
        }
    return img;
}

// A 16-bit gray picture with fine noise on a slow gradient, opaque inside an
// oval and a third opaque outside it: a resize smooths the noise away.
oracle::Image noisy_gray_alpha16(unsigned w, unsigned h)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 4;
    img.bit_depth = 16;
    uint32_t seed = 1;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            const int n = int(pngfx::lcg_next(seed) % 7) - 3;
            const double v = 0.3 + 0.4 * (double(x) / w) + 0.2 * (double(y) / h);
            const int g = std::clamp(int(v * 65535 + n * 256), 0, 65535);
            const int a = std::hypot(double(x) / w - 0.5, double(y) / h - 0.5) < 0.6 ? 65535 : 19661;
            img.rows.insert(img.rows.end(), {uint8_t(g >> 8), uint8_t(g), uint8_t(a >> 8), uint8_t(a)});
        }
    return img;
}

// A drawn wallpaper: three soft-edged gradient shapes (edges 30 pixels wide,
// colours in 128 steps) on a fully transparent canvas. Resized, its own
// statistics pick posterising, which full colour beats, yet a palette is
// smaller still and a later run keeps it.
oracle::Image soft_shapes(unsigned w, unsigned h)
{
    struct shape {
        double cx, cy, rx, ry;  // fractions of the canvas
        double from[3], to[3];
    };
    const shape shapes[] = {
        {0.30, 0.40, 0.22, 0.30, {10, 120, 110}, {120, 220, 170}},
        {0.70, 0.65, 0.18, 0.22, {20, 60, 140}, {90, 160, 230}},
        {0.55, 0.20, 0.12, 0.10, {150, 60, 120}, {240, 160, 190}},
    };
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 6;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            double px[4] = {0, 0, 0, 0};
            for (const shape& s : shapes) {
                const double dx = (x + 0.5 - s.cx * w) / (s.rx * w), dy = (y + 0.5 - s.cy * h) / (s.ry * h);
                const double edge = (1 - std::hypot(dx, dy)) * std::min(s.rx * w, s.ry * h) / 30;
                const double a = std::clamp(edge, 0.0, 1.0);
                if (a <= 0) continue;
                const double t = std::floor(std::clamp((dx + dy + 1.4) / 2.8, 0.0, 1.0) * 128) / 128;
                const double under = px[3] / 255, over = a + under * (1 - a);
                for (int k = 0; k < 3; ++k)
                    px[k] = ((s.from[k] + (s.to[k] - s.from[k]) * t) * a + px[k] * under * (1 - a)) / over;
                px[3] = over * 255;
            }
            for (int k = 0; k < 4; ++k) img.rows.push_back(px[3] == 0 ? 0 : uint8_t(std::lround(px[k])));
        }
    return img;
}

}  // namespace

// A second run with the same options keeps the pixels of what the first wrote:
// a picture quantised to a palette is its own palette, and a resized picture
// chose its mode as the next run over it does, and a resized picture that is
// a palette picture is written as one at once.
TEST(PngCommandLine, ASecondRunKeepsThePixelsOfQuantisedAndResizedPictures)
{
    struct Case {
        const char* name;
        oracle::Image image;
        std::vector<std::string> options;
        int color_type;  // of the first run's result; -1 any
    };
    const Case cases[] = {
        {"clip art", clip_art(128), {}, -1},
        {"clip art -q=70", clip_art(128), {"-q=70"}, -1},
        {"16-bit gray and alpha resized", noisy_gray_alpha16(600, 450), {"-resize=150"}, -1},
        {"soft shapes on a transparent canvas resized", soft_shapes(640, 400), {"-resize=280"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes original = oracle::write_png(c.image);
        single_picture pic(original);
        const Bytes first = pic.run(c.options);
        ASSERT_GT(first.size(), 25u);
        if (c.color_type >= 0) {
            EXPECT_EQ(first[25], c.color_type);
        }
        const Bytes once = decoded(first);
        ASSERT_FALSE(once.empty());
        const Bytes twice = decoded(pic.run(c.options));
        EXPECT_EQ(twice, once);
    }
}

namespace {

// Clip art: rings of three flat colours and a bar on a transparent canvas,
// edges antialiased (4 x 4 samples a pixel), a few dozen colours in all.
oracle::Image rings_clip_art(unsigned w, unsigned h)
{
    oracle::Image img;
    img.w = w;
    img.h = h;
    img.color_type = 6;
    const uint8_t colors[4][4] = {{0, 0, 0, 0}, {215, 10, 83, 255}, {40, 40, 40, 255}, {255, 255, 255, 255}};
    const double cx = w * 0.5, cy = h * 0.43, r = w * 0.4375, ring = r / 11.8;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            double acc[4] = {0, 0, 0, 0};
            for (int sy = 0; sy < 4; ++sy)
                for (int sx = 0; sx < 4; ++sx) {
                    const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                    const double d = std::hypot(px - cx, py - cy);
                    int k = d < r ? 1 + int(d / ring) % 3 : 0;
                    if (py > h * 0.83 && py < h * 0.915 && px > w * 0.125 && px < w * 0.88) k = 2;
                    for (int c = 0; c < 4; ++c) acc[c] += colors[k][c] * (c < 3 ? colors[k][3] / 255.0 : 1.0);
                }
            const double a = acc[3] / 16;
            for (int c = 0; c < 3; ++c) img.rows.push_back(a > 0 ? uint8_t(std::lround(acc[c] / 16 / (a / 255))) : 0);
            img.rows.push_back(uint8_t(std::lround(a)));
        }
    return img;
}

}  // namespace

// Clip art larger than the target is resized, though its resized pixels
// have many more colours than it and written in full colour would not be
// smaller than the file, and a second run keeps its visible pixels.
TEST(PngCommandLine, ClipArtLargerThanTheTargetIsResizedAndKeptSo)
{
    single_picture pic(oracle::write_png(rings_clip_art(248, 350)));
    const Bytes first = pic.run({"-resize=300"});
    Bytes rgba;
    unsigned w = 0, h = 0;
    ASSERT_TRUE(pngfx::decode_rgba(first, rgba, w, h));
    EXPECT_EQ(w, 213u);
    EXPECT_EQ(h, 300u);
    EXPECT_TRUE(pngfx::same_visible_pixels(decoded(pic.run({"-resize=300"})), rgba));
}
