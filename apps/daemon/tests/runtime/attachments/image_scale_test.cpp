// The triangle-filter scaler: reductions average what they cover, flat
// areas stay flat, and no size the recompression can ask for breaks it.

#include "runtime/attachments/image_scale.hpp"

#include <gtest/gtest.h>

namespace keshd::runtime::attachments {
namespace {

std::vector<std::uint8_t> gray_row(const std::vector<std::uint8_t>& values) {
  std::vector<std::uint8_t> rgb;
  for (std::uint8_t v : values)
    rgb.insert(rgb.end(), {v, v, v});
  return rgb;
}

TEST(ScaleRgbTriangle, HalvingWeighsTheInputsUnderTheTriangle) {
  // Scale 2: each output pixel covers four inputs with weights 1/4, 3/4,
  // 3/4, 1/4 (fewer at the edges), normalised.
  const auto in = gray_row({0, 0, 200, 200, 40, 40});
  EXPECT_EQ(scale_rgb_triangle(in.data(), 6, 1, 3, 1), gray_row({29, 155, 63}));
  // The same along the other axis.
  EXPECT_EQ(scale_rgb_triangle(in.data(), 1, 6, 1, 3), gray_row({29, 155, 63}));
}

TEST(ScaleRgbTriangle, AFlatImageStaysFlatAtEveryRatio) {
  const std::vector<std::pair<int, int>> sizes = {{3000, 7}, {2049, 3}, {5000, 1}, {2500, 2}, {4097, 5}};
  for (const auto& [width, height] : sizes) {
    std::vector<std::uint8_t> in(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t i = 0; i < in.size(); i += 3) {
      in[i] = 10;
      in[i + 1] = 128;
      in[i + 2] = 250;
    }
    const int new_width = 2048;
    const int new_height = std::max(1, height * 2048 / width);
    const auto out = scale_rgb_triangle(in.data(), width, height, new_width, new_height);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(new_width) * new_height * 3) << width;
    for (std::size_t i = 0; i < out.size(); i += 3) {
      ASSERT_EQ(out[i], 10) << width << " at " << i;
      ASSERT_EQ(out[i + 1], 128) << width << " at " << i;
      ASSERT_EQ(out[i + 2], 250) << width << " at " << i;
    }
  }
}

TEST(ScaleRgbTriangle, KeepsChannelsApart) {
  const std::vector<std::uint8_t> in = {255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255};
  const auto out = scale_rgb_triangle(in.data(), 4, 1, 2, 1);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[4], 0);
  EXPECT_GT(out[0], out[2]);
  EXPECT_GT(out[5], out[3]);
}

}  // namespace
}  // namespace keshd::runtime::attachments
