#include "jpg.h"

#include "driver.h"

uint8_t optimize_jpeg_file(const std::string& path, file_flags* ff)
{
    (void)path;
    (void)ff;
    return 0;
}
