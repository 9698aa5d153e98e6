/*
 * Turns file names of unknown encoding into manifest names that are valid UTF-8, which the JSON
 * writer demands. Both the repair and the check step through the text by sequence_length, whose
 * sign tells good from bad.
 */
#include "path_text.hpp"

#include <algorithm>

namespace quorval::skillpack {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `text`, or, when
// it is ill-formed, minus the length of its longest well-formed prefix (at
// least 1). Follows the Unicode table of well-formed byte sequences.
int sequence_length(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  // Narrower bounds apply to the second byte only. They shut out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  int have = 1;
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= text.size()) return -have;
    const auto b = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return -have;
    ++have;
  }
  return have;
}

}  // namespace

// Each ill-formed prefix becomes one replacement character: E2 82 41 gives -2, so two bytes are
// replaced and "A" is kept.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int len = sequence_length(bytes);
    if (len > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(len)));
      bytes.remove_prefix(static_cast<std::size_t>(len));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-len));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const int len = sequence_length(text);
    if (len < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(len));
  }
  return true;
}

std::string manifest_name(std::string_view file_name) {
  std::string name = utf8_lossy(file_name);
  // Working by bytes is enough, since every byte of a multi-byte sequence is 0x80 or above and
  // cannot equal a backslash.
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace quorval::skillpack
