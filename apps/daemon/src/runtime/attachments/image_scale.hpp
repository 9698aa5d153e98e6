#pragma once

// Scaling 8-bit RGB pixels with a triangle (bilinear) filter, separable:
// each output pixel is the weighted mean of the input pixels under a
// triangle as wide as the scale factor, so a reduction averages every input
// pixel rather than skipping rows and columns.

#include <cstdint>
#include <vector>

namespace keshd::runtime::attachments {

// `rgb` holds width * height pixels of 3 bytes, row after row; the answer
// holds new_width * new_height. All sizes at least 1.
std::vector<std::uint8_t> scale_rgb_triangle(const std::uint8_t* rgb, int width, int height, int new_width,
                                             int new_height);

}  // namespace keshd::runtime::attachments
