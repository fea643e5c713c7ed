#pragma once
// Descriptor helpers shared inside the platform layer.

#include <cstddef>
#include <cstdint>
#include <string>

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
