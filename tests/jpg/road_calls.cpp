/*
 * Counts calls of three linker-wrapped functions for the tests to read. Each __wrap_ function adds
 * one to its own atomic counter, passes its arguments unchanged to the matching __real_ function
 * and returns that result. reset zeroes every counter, so a test resets before the run it measures
 * and reads the getters after it. Calls from any thread in that span add to the same totals.
 */
#include "road_calls.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "jpg.h"

extern "C" {
#include <jpeglib.h>
}

namespace {

std::atomic<int> trials{0};  // touched by any test thread
std::atomic<int> transcodes{0};
std::atomic<int> writes{0};

}  // namespace

namespace road_calls {

void reset()
{
    trials = 0;
    transcodes = 0;
    writes = 0;
}

int transcode_trials() { return trials; }

int file_transcodes() { return transcodes; }

int coefficient_writes() { return writes; }

}  // namespace road_calls

// The linker sends these calls here (--wrap) and the __real_ names reach the
// road's own functions. A call made inside the transcoder's own file is not
// wrapped.
extern "C" {
bool __real__Z20lossless_jpeg_resultPKhmP10file_flagsP11jpeg_buffer(const uint8_t* data, size_t size,
                                                                    file_flags* ff, jpeg_buffer* out);
uint8_t __real__Z23transcode_jpeg_losslessRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_P10file_flags(
    const std::string& source, const std::string& destination, file_flags* ff);

bool __wrap__Z20lossless_jpeg_resultPKhmP10file_flagsP11jpeg_buffer(const uint8_t* data, size_t size,
                                                                    file_flags* ff, jpeg_buffer* out)
{
    // Counted before the real call, so a call that fails still counts.
    ++trials;
    return __real__Z20lossless_jpeg_resultPKhmP10file_flagsP11jpeg_buffer(data, size, ff, out);
}

uint8_t __wrap__Z23transcode_jpeg_losslessRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_P10file_flags(
    const std::string& source, const std::string& destination, file_flags* ff)
{
    ++transcodes;
    return __real__Z23transcode_jpeg_losslessRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_P10file_flags(
        source, destination, ff);
}

// Only declared here; --wrap binds the __real_ name to the library's own function.
void __real_jpeg_write_coefficients(j_compress_ptr cinfo, jvirt_barray_ptr* coef_arrays);

void __wrap_jpeg_write_coefficients(j_compress_ptr cinfo, jvirt_barray_ptr* coef_arrays)
{
    ++writes;
    __real_jpeg_write_coefficients(cinfo, coef_arrays);
}
}
