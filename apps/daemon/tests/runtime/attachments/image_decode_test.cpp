// Decoding images from outside: every layout each format's library hands
// out arrives as 8-bit RGB, and a size over the budget is refused from the
// header, before any pixel is decoded.

#include "runtime/attachments/image_decode.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "attachments/image_fixtures.hpp"

namespace keshd::runtime::attachments {
namespace {

namespace fx = fixtures;

// The 2x2 pixels of the lossless cases, as RGB.
const std::vector<std::uint8_t> kQuad = {255, 0, 0, 0, 255, 0, 0, 0, 255, 40, 80, 120};

TEST(DecodeImage, EveryLosslessLayoutArrivesAsRgb) {
  struct Case {
    std::string name;
    std::string image;
    std::vector<std::uint8_t> rgb;
  };
  const fx::PngLayout rgba{.color_type = PNG_COLOR_TYPE_RGBA};
  const fx::PngLayout grey{.color_type = PNG_COLOR_TYPE_GRAY};
  const fx::PngLayout grey_alpha_16{.color_type = PNG_COLOR_TYPE_GRAY_ALPHA, .bit_depth = 16};
  const fx::PngLayout grey_1bit{.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 1};
  const fx::PngLayout rgb_16{.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 16};
  const fx::PngLayout palette{.color_type = PNG_COLOR_TYPE_PALETTE,
                              .bit_depth = 2,
                              .palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {40, 80, 120}},
                              .transparency = {0, 128}};
  const fx::PngLayout interlaced{.interlaced = true};
  const std::vector<Case> cases = {
      {"PNG RGB", fx::png_rgb(2, 2, kQuad), kQuad},
      {"PNG RGBA drops the alpha",
       fx::encode_png(2, 2, rgba, {255, 0, 0, 0, 0, 255, 0, 10, 0, 0, 255, 200, 40, 80, 120, 255}), kQuad},
      {"PNG grey", fx::encode_png(2, 2, grey, {0, 90, 180, 255}), {0, 0, 0, 90, 90, 90, 180, 180, 180, 255, 255, 255}},
      {"PNG 16-bit grey with alpha keeps the high bytes",
       fx::encode_png(2, 1, grey_alpha_16, {0x12, 0x34, 0xFF, 0xFF, 0xAB, 0xCD, 0x00, 0x00}),
       {0x12, 0x12, 0x12, 0xAB, 0xAB, 0xAB}},
      {"PNG 1-bit grey", fx::encode_png(2, 2, grey_1bit, {0b1000'0000, 0b0100'0000}),
       {255, 255, 255, 0, 0, 0, 0, 0, 0, 255, 255, 255}},
      {"PNG 16-bit RGB", fx::encode_png(1, 1, rgb_16, {0x80, 0x01, 0x40, 0xFF, 0x01, 0x02}), {0x80, 0x40, 0x01}},
      // Row bytes: entries 0, 1 and 2, 3 in the high bits of each byte.
      {"PNG palette with transparency", fx::encode_png(2, 2, palette, {0b0001'0000, 0b1011'0000}), kQuad},
      {"PNG interlaced", fx::encode_png(3, 3, interlaced, fx::noise(3, 3, 3)), fx::noise(3, 3, 3)},
      {"WebP lossless", fx::webp_lossless(2, 2, kQuad), kQuad},
  };
  for (const Case& c : cases) {
    const auto image = decode_image(c.image);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    EXPECT_EQ(static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height) * 3, c.rgb.size())
        << c.name;
    EXPECT_EQ(image->rgb, c.rgb) << c.name;
  }
}

TEST(DecodeImage, EveryJpegColourSpaceArrivesAsRgb) {
  struct Case {
    std::string name;
    fx::JpegLayout layout;
    std::vector<std::uint8_t> colour;  // one pixel in the input's layout
    std::vector<std::uint8_t> rgb;
  };
  // CMYK as Adobe writes it (255 is no ink), so the red is C * K / 255.
  const std::vector<Case> cases = {
      {"RGB", {}, {200, 100, 50}, {200, 100, 50}},
      {"progressive RGB", {.progressive = true}, {200, 100, 50}, {200, 100, 50}},
      {"grey", {.input = JCS_GRAYSCALE}, {90}, {90, 90, 90}},
      {"CMYK", {.input = JCS_CMYK}, {200, 100, 50, 128}, {100, 50, 25}},
      {"YCCK", {.input = JCS_CMYK, .stored = JCS_YCCK}, {200, 100, 50, 128}, {100, 50, 25}},
  };
  for (const Case& c : cases) {
    const std::string jpeg = fx::encode_jpeg(16, 8, c.layout, fx::flat(16, 8, c.colour));
    const auto image = decode_image(jpeg);
    ASSERT_TRUE(image.has_value()) << c.name << ": " << image.error();
    ASSERT_EQ(image->width, 16) << c.name;
    ASSERT_EQ(image->height, 8) << c.name;
    ASSERT_EQ(image->rgb.size(), 16u * 8 * 3) << c.name;
    for (std::size_t i = 0; i < image->rgb.size(); ++i)
      ASSERT_NEAR(image->rgb[i], c.rgb[i % 3], 3) << c.name << " at " << i;
  }
}

// libjpeg and libpng print their warnings and errors to stderr unless told
// otherwise; a daemon's stderr is no place for them.
TEST(DecodeImage, TheLibrariesPrintNothing) {
  const std::string jpeg = fx::jpeg_rgb(64, 64, fx::noise(64, 64, 3));
  const std::string png = fx::png_rgb(8, 8, fx::noise(8, 8, 3));
  const std::size_t idat = png.find("IDAT") - 4;
  // A text chunk whose checksum is wrong: libpng warns and skips it.
  std::string text_chunk = fx::png_chunk("tEXt", std::string("Comment\0hello", 13));
  text_chunk.back() ^= 1;
  struct Case {
    std::string name;
    std::string bytes;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"JPEG cut inside its scan (the rest is filled in)", jpeg.substr(0, jpeg.size() * 2 / 3), true},
      {"JPEG with a bad Huffman table", fx::jpeg_with_oversized_huffman_table(), false},
      {"PNG with a broken text chunk", png.substr(0, idat) + text_chunk + png.substr(idat), true},
      {"PNG cut short", png.substr(0, png.size() - 20), false},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    const bool decoded = decode_image(c.bytes).has_value();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_EQ(decoded, c.decodes) << c.name;
  }
}

TEST(CheckImageSize, RefusesNoPixelsAndMoreThanTheBudget) {
  struct Case {
    std::uint64_t width;
    std::uint64_t height;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {8000, 8000, true},    {8001, 8000, false}, {65535, 976, true}, {65535, 977, false},
      {65536, 1, false},     {1, 65536, false},   {1, 65535, true},   {0, 10, false},
      {10, 0, false},        {1ull << 33, 1ull << 33, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_image_size(c.width, c.height).has_value(), c.accepted) << c.width << "x" << c.height;
}

}  // namespace
}  // namespace keshd::runtime::attachments
