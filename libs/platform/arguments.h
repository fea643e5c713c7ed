#pragma once
// The command line as the program reads it.

#include <string>
#include <vector>

// Expands each argument holding '*', '?' or '[' that names no existing path
// into the matching paths in sorted order; an argument without a match, or
// one that begins with '-', stays as given. A matched name that begins with
// '-' comes back as "./name", so it is never read as an option. argv[0] is
// not included.
std::vector<std::string> expand_arguments(int argc, char** argv);
