/*
 * Byte-wise helpers over borrowed text: apart from ascii_lower, which returns its own copy, the
 * results are views into the caller's buffer and must not outlive it.
 */
#include "core/text.hpp"

namespace keshd::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view strip_leading_v(std::string_view text) {
  while (text.starts_with('v'))
    text.remove_prefix(1);
  return text;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    // Cuts only once a further character begins: for "aéb" and count 2, the lead byte of "é" makes
    // seen 2, its second byte is skipped, and "b" at offset 3 ends the view after three bytes.
    if (seen == count) return text.substr(0, at);
    ++seen;
  }
  return text;
}

}  // namespace keshd::text
