#pragma once
// Resize and smoothness probe of 8-bit pictures whose sizes come from *ff.

#include <cstdint>
#include <vector>

struct file_flags;

// Shrinks the image in place to the resize target (or the preview target of
// preview_tall / preview_wide), keeping the aspect ratio. An animation's
// frame_count frames, stacked top to bottom, are sized by one frame's sides
// and each resampled on its own, its edges clamped inside the frame. Updates width, height, pixel_count and resize (0 when
// nothing was done) and shrinks the vector to the new pixel count x channels.
// The short side of a thin image may not shrink, or may round to 0: by
// default the image is then left as it is; with `thin_sides_kept` it is
// scaled all the same whenever its longer side is above the target and a
// side shrinks, the short side keeping its length or becoming 1 pixel (the
// roads of files; a strip far longer than its target is first averaged in
// boxes, which bounds the resampler's filter rows).
// Throws std::bad_alloc.
void resize_image(std::vector<uint8_t>& pixels, file_flags* ff, bool thin_sides_kept = false);
// The sides one frame of w x h takes when a file's road resizes it to
// target (thin sides kept); false when the road leaves it at its size.
bool resized_sides(uint32_t w, uint32_t h, uint32_t target, uint32_t* new_w, uint32_t* new_h);
// Sets smooth_gradients for images of at least 589,824 pixels whose 64 x 64
// thumbnail is smooth and that have at most 149,998 colours (sets
// color_count_limit and color_count on the way). Throws std::bad_alloc.
void probe_smoothness(const std::vector<uint8_t>& pixels, file_flags* ff);
