/*
 * Builds a file's record from the default options, the caller's optional adjustment applied before
 * normalisation, and the file's size.
 */
#include "road_flags.h"

#include "file_probes.h"

file_flags road_flags(const std::string& path, const std::function<void(default_flags&)>& options)
{
    default_flags df;
    init_default_flags(&df);
    if (options) options(df);
    (void)normalise_default_flags(&df);
    file_flags ff;
    init_file_flags(&ff, df, static_cast<uint32_t>(file_size(path)));
    return ff;
}
