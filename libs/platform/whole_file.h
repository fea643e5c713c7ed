#pragma once
// Reading a whole file at once.

#include <cstdint>
#include <string>
#include <vector>

// Reads the whole regular file into *out. Fails (false, *out empty) when the
// file cannot be read or is larger than max_bytes.
[[nodiscard]] bool read_whole_file(const std::string& path, std::vector<uint8_t>* out,
                                   uint64_t max_bytes = UINT32_MAX);
