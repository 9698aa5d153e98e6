/*
 * Picks a decoder by the leading bytes of the data, ignoring any file name or declared type, and
 * holds the size check that the decoders share. An input that matches no signature is refused
 * without reaching a library.
 */
#include "runtime/attachments/image_decode.hpp"

#include <fmt/format.h>

#include "runtime/attachments/image_decoders.hpp"

namespace keshd::runtime::attachments {
namespace {

bool is_jpeg(std::string_view bytes) { return bytes.starts_with("\xFF\xD8"); }

bool is_png(std::string_view bytes) { return bytes.starts_with("\x89PNG\r\n\x1A\n"); }

// Bytes 4 to 7 hold the RIFF chunk size and are skipped.
bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

}  // namespace

std::expected<void, std::string> check_image_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected(fmt::format("image has no pixels ({}x{})", width, height));
  // The sides are tested first, so the product is at most 65535 * 65535 and cannot overflow 64
  // bits. 10000x7000 passes the side test but fails at 70,000,000 pixels.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels) {
    return std::unexpected(fmt::format("image of {}x{} pixels is over the decoding limit ({} pixels, {} per side)", width,
                                       height, kMaxImagePixels, kMaxImageSide));
  }
  return {};
}

std::expected<RgbImage, std::string> decode_image(std::string_view bytes) {
  if (is_jpeg(bytes)) return decode_jpeg(bytes);
  if (is_png(bytes)) return decode_png(bytes);
  if (is_webp(bytes)) return decode_webp(bytes);
  return std::unexpected("unsupported image format (JPEG, PNG and WebP are decoded)");
}

}  // namespace keshd::runtime::attachments
