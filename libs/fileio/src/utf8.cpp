/*
 * Validates in one forward pass, a sequence at a time: the lead byte fixes the length and the
 * range of the second byte, and later bytes need only be continuations.
 */
#include "utf8.hpp"

#include <cstddef>

namespace quorval::fileio::utf8 {

bool is_valid(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The range the first continuation byte must fall in rules out overlong
    // forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // A stray continuation byte, C0 or C1, or F5 and above.
      return false;
    }
    // Must precede the read of bytes[i + 1]: E2 82 at the end leaves 2 < 3 and is refused.
    if (size - i < length) return false;
    const auto first = static_cast<unsigned char>(bytes[i + 1]);
    if (first < low || first > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace quorval::fileio::utf8
