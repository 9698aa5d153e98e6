/*
 * Checks, repairs and trims UTF-8 one sequence at a time. maximal_subpart measures how much of a
 * sequence is valid, and utf8_sequence_length turns that into a full length or 0, on which
 * lossy_utf8 and trim base their steps. trim returns a view into its argument, so the caller's
 * text must outlive the result.
 */
#include "text.hpp"

#include <cstdint>

namespace quorval::binpath::text {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Does no checking: len must come from utf8_sequence_length at the same position. The bytes E3 80
// 80 give 0x3 << 12, which is U+3000.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

// Bytes of the longest prefix of an ill-formed sequence at `pos` that could
// still have started a character (the "maximal subpart" replaced by one U+FFFD).
std::size_t maximal_subpart(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t need = 0;
  // Bounds for the second byte only. The lead bytes below narrow them to shut out overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (in(lead, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(lead, 0xE0, 0xEF)) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead byte, so the result is at least 1. For E2 82 41 the loop accepts 82, stops at
  // 41 and returns 2.
  std::size_t len = 1;
  for (std::size_t i = 1; i <= need && pos + i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[pos + i]);
    const bool ok = i == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF);
    if (!ok) break;
    ++len;
  }
  return len;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return 1;
  const std::size_t len = maximal_subpart(s, pos);
  // Here need includes the lead byte. It is 0 for a byte that cannot lead, which never equals len,
  // so the result is 0.
  const std::size_t need = in(lead, 0xC2, 0xDF) ? 2 : in(lead, 0xE0, 0xEF) ? 3 : in(lead, 0xF0, 0xF4) ? 4 : 0;
  return len == need ? len : 0;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t len = utf8_sequence_length(s, pos);
    if (len > 0) {
      out.append(s.substr(pos, len));
      pos += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by at least one byte, so the loop ends on any input.
      pos += maximal_subpart(s, pos);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = utf8_sequence_length(s, begin);
    if (len == 0 || !is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, the most a character can have.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    const std::size_t len = utf8_sequence_length(s, start);
    // The sequence must reach exactly to end; a stray or cut-off tail stops the trimming and is
    // kept.
    if (len != end - start || !is_white_space(decode_at(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quorval::binpath::text
