#include "driver.h"
#include "platform.h"

#include <exception>

int main(int argc, char** argv)
{
    set_denormals_to_zero();
    if (argc <= 1)
        return 0;
    try {
        return run_quarn(expand_arguments(argc, argv));
    } catch (...) {
        // Only allocation failure while reading the command line gets here;
        // nothing has been touched yet.
        return 2;
    }
}
