#pragma once
// Named temporary files of the process that a stop must remove. Internal to
// the platform layer.

#include <mutex>
#include <string>

// Held from the moment a temporary name is made (created or linked) until it
// is renamed away or unlinked, so a stop never meets a name half made or
// half gone.
std::mutex& temp_names_mutex();

// Both with temp_names_mutex held.
void add_temp_name(const std::string& path);
void drop_temp_name(const std::string& path);

// Creates a file from the mkostemp pattern (its name is written back) and
// registers the name; the descriptor, or -1.
int create_temp_name(std::string* pattern);
// Removes the file and forgets its name.
void remove_temp_name(const std::string& path);
// For a stop: takes temp_names_mutex for good and removes every registered
// file, so no worker makes or renames a name any more.
void remove_all_temp_names();
