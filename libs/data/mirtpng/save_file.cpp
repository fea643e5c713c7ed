// Writing a finished PNG to disk, always through the platform's safe replace
// so that a failed write never leaves a damaged file behind.
#include "mirtpng.h"
#include "platform.h"

namespace mirtpng {

bool save_file(const std::vector<unsigned char>& buffer, const std::string& filename) {
  return safe_replace_file(filename, buffer.data(), buffer.size());
}

}  // namespace mirtpng
