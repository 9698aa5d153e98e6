#pragma once

// UTF-8 and ASCII helpers shared by the modules of this library.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::runtime_env::text {

bool is_valid_utf8(std::string_view s);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// A path's text, ill-formed sequences replaced by U+FFFD.
inline std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// The text without leading and trailing Unicode white space. Expects UTF-8.
std::string_view trim(std::string_view s);

// True when `s` holds nothing but Unicode white space.
inline bool is_blank(std::string_view s) {
  return trim(s).empty();
}

// The pieces between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// Trailing Unicode white space removed.
std::string_view trim_end(std::string_view s);

// The parts joined. (GCC 12 at -O3 warns falsely on `"." + std::string(x)`.)
std::string concat(std::initializer_list<std::string_view> parts);

std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::string_view bytes);

}  // namespace quorval::runtime_env::text
