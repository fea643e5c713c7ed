// fuzz-libs: jpg driver platform
// Runs the whole JPEG road on arbitrary bytes written to a file, under a plan
// taken from the last two bytes: strip level, effort, target quality,
// rotation, sRGB conversion, resize and the preview options. A file may only
// change into a smaller JPEG stream, the status must be one the road gives,
// and the work folder may hold nothing but the preview files.
#include "driver.h"
#include "jpg.h"
#include "jpeg_frame_guard.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path& folder()
{
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / ("quarn-fuzz-jpg-road-" + std::to_string(::getpid()));
        fs::create_directories(d / "work");
        setenv("LOCALAPPDATA", (d / "work").c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 40 || announces_huge_frame(data, size)) return 0;
    const uint8_t a = data[size - 1], b = data[size - 2];
    const std::string path = (folder() / "in.jpg").string();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }

    default_flags df;
    init_default_flags(&df);
    df.strip_level = a % 3;
    df.jpeg_level = uint8_t((a / 3) % 6 == 5 ? 255 : (a / 3) % 6);
    df.rotate = (a >> 5) & 1;
    df.to_srgb = (a >> 6) & 1;
    df.preview = (a >> 7) & 1;
    df.quality = uint16_t(60 + b % 41);
    df.quality_auto = (b >> 6) & 1;
    df.resize = (b & 0x80) ? uint16_t(24 + b % 64) : 0;
    df.preview_original = (b & 0xC0) == 0xC0 && df.resize == 0;
    (void)normalise_default_flags(&df);
    file_flags ff;
    init_file_flags(&ff, df, uint32_t(size));
    const uint8_t status = optimize_jpeg_file(path, &ff);
    if (status > 2 && status != ff.status) std::abort();

    std::ifstream in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (after != bytes) {
        if (df.preview || df.preview_original || after.size() >= bytes.size() || after.size() < 4 ||
            uint8_t(after[0]) != 0xFF || uint8_t(after[1]) != 0xD8) {
            std::abort();
        }
    }
    for (const auto& e : fs::directory_iterator(folder() / "work")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("temp-view", 0) != 0 && name.rfind("temp-result-jpg", 0) != 0) std::abort();
    }
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(folder())) {
        if (e.path().filename() != "work" && e.path().filename() != "in.jpg") std::abort();
    }
    fs::remove(path, ignored);
    return 0;
}
