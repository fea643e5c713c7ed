#pragma once
// Per-file records for JPEG road tests, built the way the driver builds them.
#include <functional>
#include <string>

#include "driver.h"

// The record of `path` for a run whose options `options` adjusts from the
// defaults (strip level 1, quality 90, no effort given).
file_flags road_flags(const std::string& path,
                      const std::function<void(default_flags&)>& options = {});
