#pragma once

// Decoding an image that came from outside (a downloaded attachment) into
// 8-bit RGB. Each format goes through its own library, the one that is
// fuzzed for exactly this: libjpeg-turbo, libpng and libwebp. The size an
// image declares is checked against a pixel budget from its header alone,
// before any pixel is decoded, so a few hundred bytes cannot make the
// decoder allocate gigabytes or spend seconds. Alpha is dropped.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::runtime::attachments {

// The most pixels an image may declare: 64 megapixels, about 200 MB as RGB.
inline constexpr std::uint64_t kMaxImagePixels = 64'000'000;
// The longest side (JPEG's own limit is a little lower); keeps the
// scaler's filter tables small for an image a few pixels wide.
inline constexpr std::uint32_t kMaxImageSide = 65535;

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height pixels of 3 bytes, row after row
};

// The format is told by the content (JPEG, PNG or WebP); anything else, a
// broken image or one over the budget is an error saying why.
std::expected<RgbImage, std::string> decode_image(std::string_view bytes);

// Why an image of this declared size is not decoded, if it is not.
std::expected<void, std::string> check_image_size(std::uint64_t width, std::uint64_t height);

}  // namespace keshd::runtime::attachments
