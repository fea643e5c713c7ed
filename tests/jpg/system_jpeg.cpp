#include "system_jpeg.h"

#include <cstdio>
#include <memory>
#include <sstream>

namespace system_jpeg {

Reading read(const std::string& path)
{
    Reading r;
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
            r.coefficients.push_back(line.substr(10));
        } else if (word == "pixels") {
            pixels = static_cast<bool>(std::getline(l, r.pixels));
        } else if (!word.empty()) {
            frame = false;  // an error line
        }
    }
    r.ok = status == 0 && frame && pixels && static_cast<int>(r.coefficients.size()) == r.components;
    return r;
}

}  // namespace system_jpeg
