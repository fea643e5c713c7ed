// The colour types a result may take so that the profile it keeps still
// describes it.
#include "profile_fit.h"

#include "mirtpng.h"
#include "record.h"

uint32_t profile_color_types(const file_flags* ff)
{
    if (!ff->keep_icc) return 0;
    if (ff->profile_space == icc_space::rgb) return 1u << LCT_RGB | 1u << LCT_PALETTE | 1u << LCT_RGBA;
    // A coloured image cannot keep to a gray profile; the output step drops it.
    if (ff->profile_space == icc_space::gray && ff->is_gray) return 1u << LCT_GREY | 1u << LCT_GREY_ALPHA;
    return 0;
}

bool profile_allows(const file_flags* ff, unsigned t)
{
    const uint32_t types = profile_color_types(ff);
    return types == 0 || ((types >> t) & 1u) != 0;
}
