#include "runtime/attachments/image_recompress.hpp"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "runtime/attachments/image_scale.hpp"

namespace keshd::runtime::attachments {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::prompt_attachments";
constexpr int kMaxSide = 2048;
constexpr int kJpegQuality = 85;
constexpr int kChannels = 3;  // 8-bit RGB; alpha is dropped

// Decoded pixels, RGB, row after row, owned by whichever decoder made them.
struct Pixels {
  std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> data{nullptr, [](std::uint8_t*) {}};
  int width = 0;
  int height = 0;
};

bool is_webp(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

std::expected<Pixels, std::string> decode(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("image too large to decode");
  const auto* input = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Pixels pixels;
  if (is_webp(bytes)) {
    std::uint8_t* data = WebPDecodeRGB(input, bytes.size(), &pixels.width, &pixels.height);
    if (data == nullptr) return std::unexpected("invalid WebP image");
    pixels.data = {data, [](std::uint8_t* p) { WebPFree(p); }};
    return pixels;
  }
  int components = 0;
  std::uint8_t* data = stbi_load_from_memory(input, static_cast<int>(bytes.size()), &pixels.width,
                                             &pixels.height, &components, kChannels);
  if (data == nullptr) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(reason != nullptr ? reason : "unknown image format");
  }
  pixels.data = {data, [](std::uint8_t* p) { stbi_image_free(p); }};
  return pixels;
}

// Fits within kMaxSide x kMaxSide, keeping the aspect ratio; each side
// rounded and at least 1.
std::pair<int, int> fitted_size(int width, int height) {
  const double ratio = std::min(double(kMaxSide) / width, double(kMaxSide) / height);
  const int w = std::max(1, static_cast<int>(std::lround(width * ratio)));
  const int h = std::max(1, static_cast<int>(std::lround(height * ratio)));
  return {w, h};
}

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::expected<std::string, std::string> encode_jpeg(const Pixels& pixels) {
  const std::uint8_t* rgb = pixels.data.get();
  int width = pixels.width;
  int height = pixels.height;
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
  auto pixels = decode(bytes);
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
  if (jpeg->size() >= input_size) return std::nullopt;
  return std::move(*jpeg);
}

}  // namespace keshd::runtime::attachments
