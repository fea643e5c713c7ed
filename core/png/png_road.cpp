#include "png_optimizer.h"

#include "driver.h"

uint8_t optimize_png_file(const std::string& path, file_flags* ff)
{
    (void)path;
    (void)ff;
    return 0;
}
