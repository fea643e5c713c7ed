#include "replace_fault.h"

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace {

std::atomic<int> failing_call{0};  // touched by any test thread
std::atomic<int> call_count{0};

// Counts the call; true when this one is to fail.
bool take_call()
{
    const int n = ++call_count;
    return failing_call != 0 && n == failing_call;
}

}  // namespace

namespace replace_fault {

void fail_call(int n)
{
    call_count = 0;
    failing_call = n;
}

int calls() { return call_count; }

}  // namespace replace_fault

// The linker sends every call of the two overloads the JPEG road uses here
// (--wrap), and the __real_ names reach the platform's own functions.
extern "C" {
bool __real__Z17safe_replace_fileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKvm(
    const std::string& path, const void* data, size_t size);
bool __real__Z17safe_replace_fileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_(
    const std::string& path, const std::string& data);

bool __wrap__Z17safe_replace_fileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKvm(
    const std::string& path, const void* data, size_t size)
{
    if (take_call()) return false;
    return __real__Z17safe_replace_fileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKvm(
        path, data, size);
}

bool __wrap__Z17safe_replace_fileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_(
    const std::string& path, const std::string& data)
{
    if (take_call()) return false;
    return __real__Z17safe_replace_fileRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_(
        path, data);
}
}
