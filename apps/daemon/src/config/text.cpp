#include "config/text.hpp"

#include <cstddef>

namespace keshd::config::text {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The bytes at `pos` that belong to one character: the whole sequence when it
// is well-formed (`complete` set), else the longest prefix that could still
// have started one (at least one byte), which counts as one bad sequence.
std::size_t sequence_at(std::string_view s, std::size_t pos, bool& complete) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t needed = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead < 0x80) {
    needed = 1;
  } else if (in(lead, 0xC2, 0xDF)) {
    needed = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    needed = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    needed = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    complete = false;
    return 1;
  }
  std::size_t len = 1;
  while (len < needed && pos + len < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos + len]);
    if (!(len == 1 ? in(c, lo, hi) : in(c, 0x80, 0xBF))) break;
    ++len;
  }
  complete = len == needed;
  return len;
}

char32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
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

// Whether the character starting at `pos` is white space; its length in `len`.
bool white_at(std::string_view s, std::size_t pos, std::size_t& len) {
  bool complete = false;
  len = sequence_at(s, pos, complete);
  return complete && is_white_space(decode(s, pos, len));
}

}  // namespace

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < s.size() && white_at(s, begin, len))
    begin += len;
  // Walk forward remembering where the last non-white character ended, so a
  // trailing multi-byte space is recognised without decoding backwards.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size(); pos += len) {
    if (!white_at(s, pos, len)) end = pos + len;
  }
  return s.substr(begin, end - begin);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    bool complete = false;
    const std::size_t len = sequence_at(s, pos, complete);
    if (complete) {
      out.append(s.substr(pos, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += len;
  }
  return out;
}

}  // namespace keshd::config::text
