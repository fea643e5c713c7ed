// Writing a finished PNG to disk, always through the platform's safe replace
// so that a failed write never leaves a damaged file behind.
#include <algorithm>
#include <cstring>
#include <new>

#include "mirtpng.h"
#include "file_replace.h"

namespace mirtpng {

bool save_file(const std::vector<unsigned char>& buffer, const std::string& filename) {
  return safe_replace_file(filename, buffer.data(), buffer.size());
}

bool save_file_with_signature(const unsigned char* begin, const unsigned char* end, const std::string& filename) {
  static constexpr unsigned char kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (begin > end) return false;
  try {
    std::vector<unsigned char> file(8 + static_cast<size_t>(end - begin));
    std::memcpy(file.data(), kSignature, 8);
    std::copy(begin, end, file.begin() + 8);
    return save_file(file, filename);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace mirtpng
