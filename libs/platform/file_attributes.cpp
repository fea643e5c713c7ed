#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <sys/xattr.h>
#include <vector>

namespace {

// Attribute names of a file (by path when path is set, else by descriptor).
// A file system without attributes has none; false on any other failure.
bool list_attributes(const char* path, int fd, std::vector<std::string>* names)
{
    names->clear();
    std::vector<char> list;
    // The list may grow between asking its size and reading it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t n = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
        if (n < 0)
            return errno == ENOTSUP;
        if (n == 0)
            return true;
        list.resize(static_cast<size_t>(n));
        n = path ? listxattr(path, list.data(), list.size()) : flistxattr(fd, list.data(), list.size());
        if (n < 0 && errno == ERANGE)
            continue;
        if (n < 0)
            return false;
        const size_t end = static_cast<size_t>(n);
        for (size_t i = 0; i < end;) {
            const size_t len = strnlen(list.data() + i, end - i);
            if (len > 0)
                names->emplace_back(list.data() + i, len);
            i += len + 1;
        }
        return true;
    }
    return false;
}

enum class lookup { found, absent, failed };

lookup read_attribute(const char* path, int fd, const std::string& name, std::vector<char>* value)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t n = path ? getxattr(path, name.c_str(), nullptr, 0) : fgetxattr(fd, name.c_str(), nullptr, 0);
        if (n < 0)
            return errno == ENODATA || errno == ENOTSUP ? lookup::absent : lookup::failed;
        value->resize(static_cast<size_t>(n));
        if (n == 0)
            return lookup::found;
        n = path ? getxattr(path, name.c_str(), value->data(), value->size())
                 : fgetxattr(fd, name.c_str(), value->data(), value->size());
        if (n < 0 && errno == ERANGE)
            continue;
        if (n < 0)
            return errno == ENODATA ? lookup::absent : lookup::failed;
        value->resize(static_cast<size_t>(n));
        return lookup::found;
    }
    return lookup::failed;
}

}  // namespace

bool copy_extended_attributes(const std::string& source, int fd)
{
    std::vector<std::string> wanted, got;
    if (!list_attributes(source.c_str(), -1, &wanted) || !list_attributes(nullptr, fd, &got))
        return false;
    // What the new file took from its folder (an inherited access list) and
    // the original lacks would change who may open the picture. A security
    // label is the system's to give a new file, so one it insists on stays.
    for (const std::string& name : got)
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() &&
            fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA && name.compare(0, 9, "security.") != 0)
            return false;
    std::vector<char> value, current;
    for (const std::string& name : wanted) {
        const lookup l = read_attribute(source.c_str(), -1, name, &value);
        if (l == lookup::failed)
            return false;
        if (l == lookup::absent)  // removed meanwhile
            continue;
        // A value the new file already has (a label its folder gave it) is
        // not set again: that may need a privilege the run lacks.
        if (read_attribute(nullptr, fd, name, &current) == lookup::found && current == value)
            continue;
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    return true;
}
