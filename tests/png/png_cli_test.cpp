// The program on a folder that mixes PNG, JPEG, WebP and damaged files: exit
// codes as the driver's table gives them, and damaged files left byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "../platform/temp_folder.h"
#include "png_file_fixture.h"

namespace {

using pngfx::Bytes;

const std::string program = QUARN_BINARY_DIR "/core/driver/quarn";

struct run_result {
    int code = -1;
    std::string out, err;
};

run_result run_program(const std::string& folder, const std::vector<std::string>& args)
{
    const std::string out_path = folder + "/../quarn-png-out-" + std::to_string(getpid());
    const std::string err_path = out_path + "-err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(folder.c_str()) != 0) _exit(120);
        setenv("LOCALAPPDATA", (folder + "/work").c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(122);
    }
    run_result r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_bytes(out_path);
    r.err = read_bytes(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// A 16x16 JPEG whose Huffman tables are already optimised.
Bytes jpeg_picture()
{
    static const char hex[] =
        "ffd8ffdb0084000201010101010201010102020202020403020202020504040304060506060605060606070908060709"
        "070606080b08090a0a0a0a0a06080b0c0b0a0c090a0a0a01020202020202050303050a0706070a0a0a0a0a0a0a0a0a0a"
        "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0affc0001108001000"
        "1003012200021101031101ffc4006900010101000000000000000000000000000a060810000103030305010100000000"
        "000000000102031104062105072208091331410012010101000000000000000000000000000004071100010402010500"
        "000000000000000000010203041106310012215271c1ffda000c03010002110311003f00de1d5c6ec74cfbe9a6d4d4ec"
        "ef50d615daf91e314b6ede74356a52c231869d51fe7dfd9e5eb19b5eddfb66cdbd69d156b6c844d2347c295096941090"
        "5300802230633246632753b766f66f2bda85337a75fe9650970292d9d0a94f1295732bf14948ce0938c11044a05ede5b"
        "99babac69b4743a8de6aaf61290a13434ed0571e4410d8926271f0abd103f29785406497d7363103bf487413e80adf27"
        "ece1390b92d2ead6d8493756bd6fc3ef3fffd9";
    Bytes b;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) b.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return b;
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
        trailing.resize(good.size() + 20, 0);
        add("pics/good.png", good);
        add("pics/photo.jpg", jpeg_picture());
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
        const run_result r = run_program(fx.dir.path, c.args);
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
    const run_result quiet = run_program(fx.dir.path, {"-quiet", "pics"});
    EXPECT_NE(quiet.code, 0);
    EXPECT_NE(quiet.code, 2);
}
