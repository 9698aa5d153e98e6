/*
 * Decodes WebP through libwebp in two calls, one that reads the dimensions and one that writes RGB
 * rows straight into a buffer allocated here.
 */
#include <webp/decode.h>

#include <cstdint>

#include "runtime/attachments/image_decoders.hpp"

namespace keshd::runtime::attachments {

std::expected<RgbImage, std::string> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  RgbImage image;
  if (WebPGetInfo(data, bytes.size(), &image.width, &image.height) == 0)
    return std::unexpected("invalid WebP image");
  // Must come before the resize below, which allocates from the declared size.
  if (auto size = check_image_size(static_cast<std::uint64_t>(image.width), static_cast<std::uint64_t>(image.height));
      !size)
    return std::unexpected(size.error());
  // The checked width keeps this at 65535 * 3 = 196605 or less, well within int.
  const int stride = image.width * 3;
  image.rgb.resize(static_cast<std::size_t>(stride) * static_cast<std::size_t>(image.height));
  if (WebPDecodeRGBInto(data, bytes.size(), image.rgb.data(), image.rgb.size(), stride) == nullptr)
    return std::unexpected("invalid WebP image");
  return image;
}

}  // namespace keshd::runtime::attachments
