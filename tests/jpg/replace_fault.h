#pragma once
// A fault hook on the platform's safe replace for the tests of this folder:
// the test binary is linked with the replace wrapped (see CMakeLists.txt),
// and every call passes through unless a test armed a failure.

namespace replace_fault {

// From now on, the n-th replace (1 = the next one) fails as a refused
// write would: nothing is written and false is returned. 0 disarms.
void fail_call(int n);

// Replaces counted since the last fail_call.
int calls();

}  // namespace replace_fault
