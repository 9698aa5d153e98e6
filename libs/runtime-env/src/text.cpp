/*
 * Small string helpers that do not depend on the locale. Case changes touch ASCII letters only, so
 * the bytes of multi-byte UTF-8 characters pass through unchanged.
 */
#include "text.hpp"

namespace quorval::runtime_env::text {

std::string concat(std::initializer_list<std::string_view> parts) {
  // Sizes are summed first so the result is allocated at most once.
  std::size_t size = 0;
  for (std::string_view part : parts)
    size += part.size();
  std::string out;
  out.reserve(size);
  for (std::string_view part : parts)
    out.append(part);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Comparing sizes first avoids two copies when lengths differ.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so bytes from 0x80 up cannot give a negative index; 0xAF becomes "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

}  // namespace quorval::runtime_env::text
