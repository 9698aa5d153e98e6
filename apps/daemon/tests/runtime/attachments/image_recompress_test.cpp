// Recompression of large images before they are inlined: real images made
// here with the stb and WebP encoders, decoded again to check the result.

#include "runtime/attachments/image_recompress.hpp"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fakes/log_capture.hpp"

namespace keshd::runtime::attachments {
namespace {

// Pixels that compress badly, so a PNG of them is large.
std::vector<std::uint8_t> noise(int width, int height, int channels) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * channels);
  std::mt19937 random(7);
  for (auto& byte : pixels)
    byte = static_cast<std::uint8_t>(random());
  return pixels;
}

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string png(int width, int height, int channels, const std::vector<std::uint8_t>& pixels) {
  std::string out;
  EXPECT_NE(stbi_write_png_to_func(append, &out, width, height, channels, pixels.data(), width * channels),
            0);
  return out;
}

std::string jpeg(int width, int height) {
  std::string out;
  EXPECT_NE(stbi_write_jpg_to_func(append, &out, width, height, 3, noise(width, height, 3).data(), 100), 0);
  return out;
}

std::string webp_lossless(int width, int height) {
  const auto pixels = noise(width, height, 3);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(pixels.data(), width, height, width * 3, &encoded);
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  EXPECT_GT(size, 0u);
  return out;
}

struct Decoded {
  int width = 0;
  int height = 0;
  bool is_jpeg = false;
};

Decoded inspect(const std::string& bytes) {
  Decoded d;
  int channels = 0;
  EXPECT_NE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                  static_cast<int>(bytes.size()), &d.width, &d.height, &channels),
            0);
  d.is_jpeg = bytes.size() > 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8';
  return d;
}

TEST(CompressImageForPrompt, ScalesLargeImagesToFitAndReencodesAsJpeg) {
  struct Case {
    std::string name;
    std::string image;
    int width;
    int height;
  };
  const std::vector<Case> cases = {
      {"wide PNG", png(3000, 1500, 3, noise(3000, 1500, 3)), 2048, 1024},
      {"tall PNG with alpha", png(1000, 4000, 4, noise(1000, 4000, 4)), 512, 2048},
      {"square JPEG", jpeg(2600, 2600), 2048, 2048},
      {"a sliver stays one pixel high", png(5000, 1, 3, noise(5000, 1, 3)), 2048, 1},
      {"WebP", webp_lossless(2500, 100), 2048, 82},
      {"small PNG keeps its size", png(600, 400, 3, noise(600, 400, 3)), 600, 400},
  };
  for (const Case& c : cases) {
    const auto result = compress_image_for_prompt(c.image, c.image.size());
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_LT(result->size(), c.image.size()) << c.name;
    const Decoded d = inspect(*result);
    EXPECT_TRUE(d.is_jpeg) << c.name;
    EXPECT_EQ(d.width, c.width) << c.name;
    EXPECT_EQ(d.height, c.height) << c.name;
  }
}

TEST(CompressImageForPrompt, AnswersNothingWhenTheJpegWouldNotBeSmaller) {
  // A small flat PNG is a few dozen bytes; a JPEG's headers and tables alone are more.
  const std::string flat = png(16, 16, 3, std::vector<std::uint8_t>(16 * 16 * 3, 0x40));
  EXPECT_FALSE(compress_image_for_prompt(flat, flat.size()).has_value());
  // The comparison is with the size the caller gives.
  const std::string noisy = png(300, 300, 3, noise(300, 300, 3));
  EXPECT_FALSE(compress_image_for_prompt(noisy, 10).has_value());
}

TEST(CompressImageForPrompt, ACorruptImageIsLoggedAndLeftToTheCaller) {
  const std::string valid = png(64, 64, 3, noise(64, 64, 3));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not an image", std::string(1024, 'x')},
      {"truncated PNG", valid.substr(0, valid.size() / 2)},
      {"PNG signature only", valid.substr(0, 8)},
      {"empty", ""},
      {"WebP header without data", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16)},
  };
  for (const auto& [name, bytes] : cases) {
    keshd::testing::LogCapture log;
    EXPECT_FALSE(compress_image_for_prompt(bytes, 1 << 30).has_value()) << name;
    EXPECT_EQ(log.count("attachment image decode failed, inlining original: "), 1) << name << "\n"
                                                                                   << log.text();
  }
}

}  // namespace
}  // namespace keshd::runtime::attachments
