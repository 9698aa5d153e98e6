// Recompression of large images before they are inlined: real images made
// here with each format's encoder, decoded again to check the result, and
// hostile ones that must be answered from their headers.

#include "runtime/attachments/image_recompress.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "attachments/image_fixtures.hpp"
#include "fakes/log_capture.hpp"
#include "runtime/attachments/image_decode.hpp"

namespace keshd::runtime::attachments {
namespace {

namespace fx = fixtures;
using fx::noise;

std::string png(int width, int height, int channels, std::vector<std::uint8_t> pixels) {
  const int type = channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB;
  return fx::encode_png(width, height, {.color_type = type}, std::move(pixels));
}

std::string jpeg(int width, int height) { return fx::jpeg_rgb(width, height, noise(width, height, 3)); }

std::string webp_lossless(int width, int height) { return fx::webp_lossless(width, height, noise(width, height, 3)); }

struct Decoded {
  int width = 0;
  int height = 0;
  bool is_jpeg = false;
};

Decoded inspect(const std::string& bytes) {
  Decoded d;
  const auto image = decode_image(bytes);
  EXPECT_TRUE(image.has_value()) << image.error();
  if (image) {
    d.width = image->width;
    d.height = image->height;
  }
  d.is_jpeg = bytes.size() > 2 && bytes[0] == '\xFF' && bytes[1] == '\xD8';
  return d;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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

// Each of these once made a decoder overrun its buffers or ask for
// gigabytes. They must be turned away before any pixel is decoded: the
// process's peak memory barely moves.
TEST(CompressImageForPrompt, HostileImagesAreRefusedBeforeTheirPixels) {
  const std::string real_jpeg = jpeg(64, 64);
  const std::vector<std::uint8_t> random = noise(1, 4096, 1);
  const std::string garbage(random.begin(), random.end());
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;  // in the warning; empty: the decoder's own text
  };
  const std::string over = "over the decoding limit";
  const std::string unsupported = "unsupported image format";
  const std::vector<Case> cases = {
      {"JPEG cut inside its headers", real_jpeg.substr(0, 200), ""},
      {"JPEG whose Huffman counts exceed 256", fx::jpeg_with_oversized_huffman_table(), "Huffman"},
      {"JPEG declaring 65500x65500", fx::jpeg_header(65500, 65500), over},
      {"JPEG of no rows", fx::jpeg_header(16, 0), ""},
      {"JPEG signature and garbage", std::string("\xFF\xD8\xFF", 3) + std::string(1000, 'x'), ""},
      {"progressive JPEG repeating a scan", fx::jpeg_with_repeated_scans(1000), "more than 100 scans"},
      {"PNG declaring 16000x16000", fx::png_header(16000, 16000), over},
      {"PNG declaring 9000x9000", fx::png_header(9000, 9000), over},
      {"PNG of no columns", fx::png_header(0, 16), ""},
      {"PNG wider than any side allowed", fx::png_header(70000, 1), ""},
      {"WebP declaring 16383x16383", fx::webp_header(16383, 16383), over},
      {"BMP of 848 bytes declaring 30000x30000", fx::bmp_header(30000, 30000, 848), unsupported},
      {"GIF", std::string("GIF89a\x10\x27\x10\x27", 10) + std::string(100, '\0'), unsupported},
      {"garbage", garbage, unsupported},
  };
  const long before = peak_rss_kib();
  for (const Case& c : cases) {
    keshd::testing::LogCapture log;
    EXPECT_FALSE(compress_image_for_prompt(c.bytes, 1 << 30).has_value()) << c.name;
    EXPECT_EQ(log.count("attachment image decode failed, inlining original: "), 1) << c.name << "\n" << log.text();
    EXPECT_NE(log.text().find(c.reason), std::string::npos) << c.name << "\n" << log.text();
  }
  // Decoding any one of the declared sizes would take hundreds of megabytes.
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

// A scan repeated a few times is tolerated, as libjpeg tolerates it.
TEST(CompressImageForPrompt, AProgressiveJpegWithSomeRepeatedScansStillDecodes) {
  EXPECT_TRUE(decode_image(fx::jpeg_with_repeated_scans(50)).has_value());
}

}  // namespace
}  // namespace keshd::runtime::attachments
