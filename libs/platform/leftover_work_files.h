#pragma once
// What a killed replace left beside a picture.

#include <cstddef>
#include <string>
#include <vector>

// A kill -9, crash or power cut between naming a complete new version and
// renaming it over its picture leaves it beside the picture as
// `.NAME.quarn-` and sixteen letters or digits, the first ten a tag of the
// picture's name and the new bytes. Removes those beside the given files
// (beside a symbolic link's target, for a link) that prove to be such
// leftovers: a regular file with one link, whose picture stands beside it
// with the same owner and whose bytes match the tag. Partial copies and
// other programs' files stay. Returns how many were removed.
size_t remove_leftover_work_files(const std::vector<std::string>& pictures);
