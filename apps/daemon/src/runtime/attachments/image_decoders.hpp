#pragma once

// One decoder per format behind decode_image. Each reads the declared size
// first, passes it through check_image_size, and only then decodes.

#include <expected>
#include <string>
#include <string_view>

#include "runtime/attachments/image_decode.hpp"

namespace keshd::runtime::attachments {

std::expected<RgbImage, std::string> decode_jpeg(std::string_view bytes);
std::expected<RgbImage, std::string> decode_png(std::string_view bytes);
std::expected<RgbImage, std::string> decode_webp(std::string_view bytes);

}  // namespace keshd::runtime::attachments
