/*
 * Keeps a process-wide list of named temporary files so that a stop can unlink them. Creating and
 * removing a file each hold temp_names_mutex across both the file operation and the list change.
 * remove_all_temp_names takes that mutex and never releases it, so no later create or remove goes
 * ahead.
 */
#include "temp_names.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <vector>

namespace {

// Names registered under temp_names_mutex. Never destroyed: a stop may come
// while the process is ending.
std::vector<std::string>& temp_names()
{
    static std::vector<std::string>* names = new std::vector<std::string>;
    return *names;
}

}  // namespace

std::mutex& temp_names_mutex()
{
    static std::mutex m;
    return m;
}

void add_temp_name(const std::string& path)
{
    temp_names().push_back(path);
}

void drop_temp_name(const std::string& path)
{
    std::vector<std::string>& names = temp_names();
    // Searches from the back and erases only the last matching entry, so a name registered twice
    // needs two drops.
    for (size_t i = names.size(); i-- > 0;)
        if (names[i] == path) {
            names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

int create_temp_name(std::string* pattern)
{
    std::lock_guard<std::mutex> lock(temp_names_mutex());
    // mkostemp writes the chosen name into the pattern's buffer. The name is registered only on
    // success, so a failed create leaves the list unchanged.
    const int fd = mkostemp(&(*pattern)[0], O_CLOEXEC);
    if (fd >= 0)
        add_temp_name(*pattern);
    return fd;
}

void remove_temp_name(const std::string& path)
{
    std::lock_guard<std::mutex> lock(temp_names_mutex());
    (void)unlink(path.c_str());
    drop_temp_name(path);
}

void remove_all_temp_names()
{
    temp_names_mutex().lock();
    for (const std::string& name : temp_names())
        (void)unlink(name.c_str());
}
