// Runs a fuzz target once over every file of the folders (or files) given,
// so that CI replays the saved corpus with the sanitizers on.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

static void run_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv)
{
    size_t count = 0;
    bool missing = argc < 2;
    for (int i = 1; i < argc; ++i) {
        fs::path root(argv[i]);
        std::error_code ec;
        if (fs::is_directory(root, ec)) {
            for (const auto& e : fs::recursive_directory_iterator(root, ec))
                if (e.is_regular_file()) { run_file(e.path()); ++count; }
        } else if (fs::is_regular_file(root, ec)) {
            run_file(root);
            ++count;
        } else {
            std::printf("no such corpus: %s\n", argv[i]);
            missing = true;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    // A corpus that went missing or empty must not pass as a clean replay.
    return missing || count == 0 ? 1 : 0;
}
