#include "arguments.h"

#include <glob.h>
#include <sys/stat.h>

std::vector<std::string> expand_arguments(int argc, char** argv)
{
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        struct stat st;
        const bool pattern = arg.find_first_of("*?[") != std::string::npos;
        if (!pattern || arg[0] == '-' || lstat(arg.c_str(), &st) == 0) {
            out.push_back(arg);
            continue;
        }
        glob_t g{};
        // glob sorts its matches unless GLOB_NOSORT is given.
        if (glob(arg.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
            // A matched name is always an input: one that begins with '-'
            // would read as an option, so it takes a "./" before it.
            for (size_t k = 0; k < g.gl_pathc; ++k)
                out.push_back(g.gl_pathv[k][0] == '-' ? std::string("./") + g.gl_pathv[k] : std::string(g.gl_pathv[k]));
        } else {
            out.push_back(arg);
        }
        globfree(&g);
    }
    return out;
}
