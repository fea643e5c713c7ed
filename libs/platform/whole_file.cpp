/*
 * Loads a regular file into a byte vector: fstat rejects non-regular files and sizes over
 * max_bytes, the vector is sized once from that size, and reads fill it until it is full or the
 * file ends.
 */
#include "whole_file.h"
#include "file_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool read_whole_file(const std::string& path, std::vector<uint8_t>* out, uint64_t max_bytes)
{
    out->clear();
    fd_holder f;
    f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return false;
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<uint64_t>(st.st_size) > max_bytes)
        return false;
    try {
        out->resize(static_cast<size_t>(st.st_size));
    } catch (...) {
        out->clear();
        return false;
    }
    size_t got = 0;
    while (got < out->size()) {
        ssize_t r = read(f.fd, out->data() + got, out->size() - got);
        // EINTR retries the read; any other error or end of file stops the loop, keeping what was
        // already read.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    // A file that shrank while being read is read as it now is.
    out->resize(got);
    return true;
}
