#pragma once
// Probes and small changes of one file by path. Paths are narrow strings,
// taken as given (relative paths are relative to the working directory).

#include <cstdint>
#include <string>

// Size in bytes, or -1 when the path cannot be queried.
int64_t file_size(const std::string& path);

// True when the path can be queried (any type of file).
bool file_exists(const std::string& path);

// True when the calling process may write the path and its mode grants
// someone write permission: a file without any write bit counts as read-only
// whoever runs the program, the superuser included.
bool file_writable(const std::string& path);

// Modification time in nanoseconds since the epoch, or -1 when the path
// cannot be queried.
int64_t file_mtime(const std::string& path);

// Sets the modification time (nanoseconds since the epoch, as file_mtime
// returns it) and the access time to now. Failures are ignored.
void set_file_times(const std::string& path, int64_t mtime_ns);

// Removes a file; failures are ignored.
void remove_file(const std::string& path);
