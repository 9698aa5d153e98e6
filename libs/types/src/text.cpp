#include "quorval/types/text.hpp"

#include <cstdint>
#include <optional>

namespace quorval::types::text {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The well-formed UTF-8 sequence at the start of `bytes`: shortest form, no
// surrogates, nothing above U+10FFFF.
std::optional<Decoded> decode(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

// How many bytes of an ill-formed sequence one U+FFFD stands for: the lead
// byte and the continuation bytes that could still have completed it.
std::size_t ill_formed_length(std::string_view bytes) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  std::size_t expected = 1;
  if (lead >= 0xC2 && lead <= 0xDF) expected = 2;
  if (lead >= 0xE0 && lead <= 0xEF) expected = 3;
  if (lead >= 0xF0 && lead <= 0xF4) expected = 4;
  std::size_t taken = 1;
  while (taken < expected && taken < bytes.size()) {
    const auto next = static_cast<std::uint8_t>(bytes[taken]);
    // The second byte's allowed range is narrower for some leads.
    std::uint8_t low = 0x80, high = 0xBF;
    if (taken == 1 && lead == 0xE0) low = 0xA0;
    if (taken == 1 && lead == 0xED) high = 0x9F;
    if (taken == 1 && lead == 0xF0) low = 0x90;
    if (taken == 1 && lead == 0xF4) high = 0x8F;
    if (next < low || next > high) break;
    ++taken;
  }
  return taken;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white-space character at the start, or 0.
std::size_t white_space_at(std::string_view text) {
  auto decoded = decode(text);
  return decoded && is_white_space(decoded->code_point) ? decoded->length : 0;
}

// The length of the white-space character that ends `text`, or 0.
std::size_t white_space_before_end(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const std::string_view tail = text.substr(text.size() - length);
    auto decoded = decode(tail);
    if (decoded && decoded->length == length) return is_white_space(decoded->code_point) ? length : 0;
  }
  return 0;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto decoded = decode(bytes)) {
      out.append(bytes.substr(0, decoded->length));
      bytes.remove_prefix(decoded->length);
      continue;
    }
    out += "\xEF\xBF\xBD";
    bytes.remove_prefix(ill_formed_length(bytes));
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (std::size_t n = white_space_at(text))
    text.remove_prefix(n);
  while (std::size_t n = white_space_before_end(text))
    text.remove_suffix(n);
  return text;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = white_space_at(text.substr(i))) {
      if (i > start) words.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      auto decoded = decode(text.substr(i));
      i += decoded ? decoded->length : 1;
    }
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

}  // namespace quorval::types::text
