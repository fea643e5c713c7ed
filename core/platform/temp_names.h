#pragma once
// Named temporary files of the process that a stop must remove. Internal to
// the platform layer.

#include <mutex>
#include <string>

// Held from the moment a temporary name is made (created or linked) until it
// is renamed away or unlinked, so a stop never meets a name half made or
// half gone. A stop takes it and never gives it back.
std::mutex& temp_names_mutex();

// Both with temp_names_mutex held.
void add_temp_name(const std::string& path);
void drop_temp_name(const std::string& path);
