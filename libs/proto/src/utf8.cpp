#include "quorval/proto/utf8.hpp"

#include <cstring>

namespace quorval::proto {

namespace {

bool is_continuation(std::uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// Most text is ASCII: skip it a word at a time, four words while there are
// enough bytes, and only decode the multi-byte sequences one by one.
const std::uint8_t* skip_ascii(const std::uint8_t* p, const std::uint8_t* end) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (end - p >= 32) {
    std::uint64_t words[4];
    std::memcpy(words, p, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
    p += 32;
  }
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if ((word & kHighBits) != 0) break;
    p += 8;
  }
  while (p < end && *p < 0x80)
    ++p;
  return p;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while ((p = skip_ascii(p, end)) < end) {
    const std::uint8_t lead = *p;
    const auto left = end - p;
    if (lead >= 0xC2 && lead <= 0xDF) {
      if (left < 2 || !is_continuation(p[1])) return false;
      p += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return false;
      // No overlong forms (below U+0800) and no surrogates (U+D800..U+DFFF).
      if (lead == 0xE0 && p[1] < 0xA0) return false;
      if (lead == 0xED && p[1] > 0x9F) return false;
      p += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3]))
        return false;
      // No overlong forms (below U+10000) and nothing above U+10FFFF.
      if (lead == 0xF0 && p[1] < 0x90) return false;
      if (lead == 0xF4 && p[1] > 0x8F) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace quorval::proto
