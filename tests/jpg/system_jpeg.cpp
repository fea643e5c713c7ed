/*
 * Runs outside programs on JPEG data and turns their text into results. read starts
 * system_jpeg_reader on a path and parses its frame, component and pixels lines into a Reading.
 * read_bytes and djpeg first copy the bytes into a TempJpeg file, which is unlinked when the call
 * returns. djpeg reads the binary PNM that djpeg writes through a pipe.
 */
#include "system_jpeg.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace system_jpeg {

Reading read(const std::string& path)
{
    Reading r;
    // stderr is merged into the pipe so the reader's error lines reach the parser below.
    const std::string cmd = std::string("'" QUARN_BINARY_DIR "/tests/jpg/system_jpeg_reader' '") + path + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
    const int status = pclose(p);
    std::istringstream in(r.text);
    std::string line;
    bool frame = false, pixels = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "frame") {
            int colour_space = 0, progressive = 0;
            frame = static_cast<bool>(l >> r.width >> r.height >> r.components >> colour_space >> progressive >>
                                      r.warnings);
            r.progressive = progressive != 0;
        } else if (word == "component") {
            // substr(10) drops the word and its space, keeping only the fields that
            // same_coefficients compares.
            r.coefficients.push_back(line.substr(10));
        } else if (word == "pixels") {
            pixels = static_cast<bool>(std::getline(l, r.pixels));
        } else if (!word.empty()) {
            // An error line after a frame line clears frame, so that file's Reading is not ok.
            frame = false;  // an error line
        }
    }
    // One component line is needed for each component the frame line counted.
    r.ok = status == 0 && frame && pixels && static_cast<int>(r.coefficients.size()) == r.components;
    return r;
}

namespace {

// A temporary file holding the bytes, removed with this object.
struct TempJpeg {
    std::string path;
    explicit TempJpeg(const std::string& bytes)
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarn-sysjpeg-XXXXXX";
        // mkstemp fills in the six X characters in place, so pattern then holds the created name.
        const int fd = mkstemp(&pattern[0]);
        if (fd < 0) return;
        close(fd);
        path = pattern;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempJpeg()
    {
        if (!path.empty()) unlink(path.c_str());
    }
};

}  // namespace

Reading read_bytes(const std::string& jpeg)
{
    const TempJpeg f(jpeg);
    return f.path.empty() ? Reading() : read(f.path);
}

Pixels djpeg(const std::string& jpeg)
{
    Pixels px;
    const TempJpeg f(jpeg);
    if (f.path.empty()) return px;
    const std::string cmd = "djpeg -strict -pnm '" + f.path + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return px;
    char magic[3] = {};
    int maxval = 0;
    // fgetc consumes the one whitespace byte after maxval, so the samples start at the next byte.
    if (std::fscanf(p.get(), "%2s %d %d %d", magic, &px.width, &px.height, &maxval) != 4 || maxval != 255 ||
        std::fgetc(p.get()) == EOF || px.width <= 0 || px.height <= 0)
        return px;
    px.components = std::string(magic) == "P6" ? 3 : std::string(magic) == "P5" ? 1 : 0;
    if (px.components == 0) return px;
    px.data.resize(static_cast<size_t>(px.width) * px.height * px.components);
    px.ok = std::fread(px.data.data(), 1, px.data.size(), p.get()) == px.data.size();
    // release hands the stream over so its exit status can be read; left to the deleter, that
    // status would be lost.
    const int status = pclose(p.release());
    px.ok = px.ok && status == 0;
    return px;
}

}  // namespace system_jpeg
