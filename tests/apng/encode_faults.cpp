/*
 * Routes each mirtpng::encode call on a pixel vector through the wrapper that the linker's --wrap
 * puts in its place. The wrapper reads the fault a scoped_fault stored in a shared atomic and,
 * when one is set, encodes an altered copy of the pixels.
 */
#include "encode_faults.h"

#include <atomic>

#include "mirtpng.h"

namespace encode_faults {
namespace {
std::atomic<fault> current{nullptr};  // set by the test thread, read by the road's threads
}  // namespace

scoped_fault::scoped_fault(fault f) { current = f; }
scoped_fault::~scoped_fault() { current = nullptr; }

}  // namespace encode_faults

// mirtpng::encode(std::vector<unsigned char>&, const std::vector<unsigned char>&, unsigned, unsigned,
//                 mirtpng::State&, MirtPNGPaletteOrder), by its linker name.
#define ENCODE_VECTOR _ZN7mirtpng6encodeERSt6vectorIhSaIhEERKS2_jjRNS_5StateE19MirtPNGPaletteOrder
#define JOIN(a, b) a##b
// The extra JOIN step lets ENCODE_VECTOR expand to the linker name before ## pastes on the __real_
// or __wrap_ prefix.
#define WITH_PREFIX(prefix, name) JOIN(prefix, name)

extern "C" {
unsigned WITH_PREFIX(__real_, ENCODE_VECTOR)(std::vector<unsigned char>& out, const std::vector<unsigned char>& in,
                                             unsigned w, unsigned h, mirtpng::State& state,
                                             MirtPNGPaletteOrder order);

unsigned WITH_PREFIX(__wrap_, ENCODE_VECTOR)(std::vector<unsigned char>& out, const std::vector<unsigned char>& in,
                                             unsigned w, unsigned h, mirtpng::State& state,
                                             MirtPNGPaletteOrder order)
{
    // Read once, so the check and the call below use the same fault.
    const encode_faults::fault f = encode_faults::current;
    if (!f) return WITH_PREFIX(__real_, ENCODE_VECTOR)(out, in, w, h, state, order);
    std::vector<unsigned char> altered(in);
    f(altered, w, h);
    return WITH_PREFIX(__real_, ENCODE_VECTOR)(out, altered, w, h, state, order);
}
}
