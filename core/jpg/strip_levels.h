#pragma once
// Values of file_flags::strip_level. Internal to this folder.
#include <cstdint>

enum strip_levels : uint8_t { strip_none = 0, strip_default = 1, strip_all = 2 };
