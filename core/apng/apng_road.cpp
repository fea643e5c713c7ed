// APNG road.
#include "apng.h"
#include "driver.h"

uint8_t optimize_apng_file(const std::string&, std::vector<uint8_t>& scratch, file_flags* ff)
{
    scratch.clear();
    ff->status = 1;
    return 1;
}
