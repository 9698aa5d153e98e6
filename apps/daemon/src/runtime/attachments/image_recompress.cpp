/*
 * Turns image bytes into a smaller JPEG by decoding, scaling down when a side is too long, and
 * encoding again. Failures inside the steps travel as error strings up to
 * compress_image_for_prompt, which logs them and answers with nothing, so a bad image does not
 * stop the caller.
 */
#include "runtime/attachments/image_recompress.hpp"

#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "runtime/attachments/image_decode.hpp"
#include "runtime/attachments/image_scale.hpp"

namespace keshd::runtime::attachments {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::prompt_attachments";
constexpr int kMaxSide = 2048;
constexpr int kJpegQuality = 85;
constexpr int kChannels = 3;

// Fits within kMaxSide x kMaxSide, keeping the aspect ratio; each side
// rounded and at least 1.
std::pair<int, int> fitted_size(int width, int height) {
  // The tighter side decides: 4000x3000 gives min(0.512, 0.683) and so 2048x1536. A 65535x10 image
  // would round to a height of 0, which the lower bound lifts to 1.
  const double ratio = std::min(double(kMaxSide) / width, double(kMaxSide) / height);
  const int w = std::max(1, static_cast<int>(std::lround(width * ratio)));
  const int h = std::max(1, static_cast<int>(std::lround(height * ratio)));
  return {w, h};
}

// The encoder hands over its output in pieces, so each call appends to the string behind context.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::expected<std::string, std::string> encode_jpeg(const RgbImage& pixels) {
  const std::uint8_t* rgb = pixels.rgb.data();
  int width = pixels.width;
  int height = pixels.height;
  // Declared outside the branch because rgb points into it until the encoding is done.
  std::vector<std::uint8_t> scaled;
  if (std::max(width, height) > kMaxSide) {
    const auto [w, h] = fitted_size(width, height);
    scaled = scale_rgb_triangle(rgb, width, height, w, h);
    rgb = scaled.data();
    width = w;
    height = h;
  }
  std::string jpeg;
  if (stbi_write_jpg_to_func(append_bytes, &jpeg, width, height, kChannels, rgb, kJpegQuality) == 0) {
    return std::unexpected("JPEG encoding failed");
  }
  return jpeg;
}

}  // namespace

std::optional<std::string> compress_image_for_prompt(std::string_view bytes, std::size_t input_size) {
  auto pixels = decode_image(bytes);
  if (!pixels) {
    log::warn(kLogTarget,
              fmt::format("attachment image decode failed, inlining original: {}", pixels.error()));
    return std::nullopt;
  }
  auto jpeg = encode_jpeg(*pixels);
  if (!jpeg) {
    log::warn(kLogTarget,
              fmt::format("attachment image re-encode failed, inlining original: {}", jpeg.error()));
    return std::nullopt;
  }
  // An equal size counts as no gain, so the original is kept.
  if (jpeg->size() >= input_size) return std::nullopt;
  return std::move(*jpeg);
}

}  // namespace keshd::runtime::attachments
