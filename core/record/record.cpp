/*
 * True when flattening, gray mode, sharpening, resizing or sRGB conversion changes the pixels.
 */
#include "record.h"

bool new_pixels_asked(const file_flags& options, bool resized, bool converted_to_srgb)
{
    return options.flatten_to_white || options.gray_mode != 0 || options.sharpen != 0 || resized ||
           converted_to_srgb;
}
