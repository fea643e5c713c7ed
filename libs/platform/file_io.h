#pragma once
// Descriptor helpers shared inside the platform layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>

// Owns a descriptor; closing is checked separately where it matters.
struct fd_holder {
    int fd = -1;
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Writes all n bytes at the descriptor's position, retrying short writes and
// interruptions. False on any error (a full disk, the file-size limit).
[[nodiscard]] bool write_all(int fd, const uint8_t* p, size_t n);

// An unnamed file (O_TMPFILE) in folder, open for reading and writing; -1
// where the file system has none.
int open_unnamed(const std::string& folder);

// Gives the new version open at fd the extended attributes of the file at
// source (user attributes, security labels, access lists) and drops those it
// got that source lacks. Set before the mode: an access list rewrites the
// mode's group bits. False when one cannot be read, set or dropped.
[[nodiscard]] bool copy_extended_attributes(const std::string& source, int fd);

// The file that a write to path would change: a symbolic link is followed so
// that the link itself survives the replacement. Empty for a link that leads
// nowhere, which must not become a regular file.
std::string replace_target(const std::string& path);

// One spelling per file, from what replace_target made of its path: the real
// path of its folder and its name. Empty when the folder cannot be resolved.
std::string canonical_target(const std::string& target);

std::string folder_of(const std::string& path);
std::string name_of(const std::string& path);

// The work file of a new version of the file target is named
// work_file_prefix(target), its tag, then six random letters or digits:
// `.NAME.quarn-` with NAME shortened to work_file_name_bytes, so the whole
// name stays within the 255-byte limit.
constexpr size_t work_file_name_bytes = 200;
std::string work_file_prefix(const std::string& target);

// Ten letters or digits from a digest of the picture's name and the new
// version's bytes: only a complete new version of that picture has them, so
// a later run can prove a leftover is its own.
std::string work_file_tag(const std::string& picture_name, const void* data, size_t size);
