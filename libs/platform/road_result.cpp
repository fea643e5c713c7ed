// A road's result is written only when none of the work it came from ran out
// of memory.
#include "file_replace.h"
#include "memory_failures.h"

bool write_road_result(const std::string& path, const void* data, size_t size)
{
    if (const memory_failure_watch* watch = memory_failure_watch::here(); watch && watch->noted())
        return false;
    return safe_replace_file(path, data, size);
}

bool write_road_result(const std::string& path, const std::vector<uint8_t>& data)
{
    return write_road_result(path, data.data(), data.size());
}

bool write_road_result(const std::string& path, const std::string& data)
{
    return write_road_result(path, data.data(), data.size());
}
