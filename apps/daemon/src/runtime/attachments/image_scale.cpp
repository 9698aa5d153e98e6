#include "runtime/attachments/image_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace keshd::runtime::attachments {
namespace {

constexpr int kChannels = 3;

// The input pixels one output pixel draws from, and their weights.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// For each output position along one axis: the inputs under a triangle of
// half-width 1 output pixel (in input pixels: the scale factor, at least 1),
// weights normalised to sum 1.
std::vector<Taps> taps_for(int in_size, int out_size) {
  const float ratio = static_cast<float>(in_size) / static_cast<float>(out_size);
  const float support = std::max(ratio, 1.0f);
  std::vector<Taps> all(static_cast<std::size_t>(out_size));
  for (int out = 0; out < out_size; ++out) {
    const float center = (static_cast<float>(out) + 0.5f) * ratio;
    const int left = std::clamp(static_cast<int>(std::floor(center - support)), 0, in_size - 1);
    const int right = std::clamp(static_cast<int>(std::ceil(center + support)), left + 1, in_size);
    Taps& taps = all[static_cast<std::size_t>(out)];
    taps.first = left;
    float sum = 0;
    for (int i = left; i < right; ++i) {
      const float distance = std::abs((static_cast<float>(i) + 0.5f - center) / support);
      const float weight = std::max(0.0f, 1.0f - distance);
      taps.weights.push_back(weight);
      sum += weight;
    }
    if (sum <= 0) {
      // Only when a pixel lies exactly at the edge of the support: take the nearest.
      std::fill(taps.weights.begin(), taps.weights.end(), 0.0f);
      taps.weights[0] = 1.0f;
      continue;
    }
    for (float& weight : taps.weights)
      weight /= sum;
  }
  return all;
}

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::vector<std::uint8_t> scale_rgb_triangle(const std::uint8_t* rgb, int width, int height, int new_width,
                                             int new_height) {
  const auto columns = taps_for(width, new_width);
  const auto rows = taps_for(height, new_height);

  // Rows first: new_width x height, kept as floats for the second pass.
  std::vector<float> narrow(static_cast<std::size_t>(new_width) * height * kChannels);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in_row = rgb + static_cast<std::size_t>(y) * width * kChannels;
    float* out_row = narrow.data() + static_cast<std::size_t>(y) * new_width * kChannels;
    for (int x = 0; x < new_width; ++x) {
      const Taps& taps = columns[static_cast<std::size_t>(x)];
      float acc[kChannels] = {0, 0, 0};
      for (std::size_t i = 0; i < taps.weights.size(); ++i) {
        const std::uint8_t* pixel = in_row + (static_cast<std::size_t>(taps.first) + i) * kChannels;
        for (int c = 0; c < kChannels; ++c)
          acc[c] += taps.weights[i] * pixel[c];
      }
      for (int c = 0; c < kChannels; ++c)
        out_row[static_cast<std::size_t>(x) * kChannels + c] = acc[c];
    }
  }

  std::vector<std::uint8_t> out(static_cast<std::size_t>(new_width) * new_height * kChannels);
  const std::size_t stride = static_cast<std::size_t>(new_width) * kChannels;
  std::vector<float> acc(stride);
  for (int y = 0; y < new_height; ++y) {
    const Taps& taps = rows[static_cast<std::size_t>(y)];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t i = 0; i < taps.weights.size(); ++i) {
      const float weight = taps.weights[i];
      const float* in_row = narrow.data() + (static_cast<std::size_t>(taps.first) + i) * stride;
      for (std::size_t x = 0; x < stride; ++x)
        acc[x] += weight * in_row[x];
    }
    std::uint8_t* out_row = out.data() + static_cast<std::size_t>(y) * stride;
    for (std::size_t x = 0; x < stride; ++x)
      out_row[x] = to_byte(acc[x]);
  }
  return out;
}

}  // namespace keshd::runtime::attachments
