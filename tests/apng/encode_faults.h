#pragma once
// A faulty PNG encoder for the animation road's tests: the linker sends the
// libraries' calls of mirtpng::encode on a pixel vector through
// encode_faults.cpp (--wrap), which alters a copy of the pixels before they
// are encoded while a fault is set.

#include <cstdint>
#include <vector>

namespace encode_faults {

using fault = void (*)(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

// Sets the fault for one scope; null encodes the pixels as given.
class scoped_fault {
public:
    explicit scoped_fault(fault f);
    ~scoped_fault();
    scoped_fault(const scoped_fault&) = delete;
    scoped_fault& operator=(const scoped_fault&) = delete;
};

}  // namespace encode_faults
