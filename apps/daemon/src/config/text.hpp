#pragma once

// Text helpers of the config module: Unicode white-space trimming (team ids,
// workspace roots and permission words are trimmed that way) and lossy UTF-8
// for paths shown or handed on as text.

#include <filesystem>
#include <string>
#include <string_view>

namespace keshd::config::text {

// The text without leading and trailing Unicode white space. Bytes that are
// not well-formed UTF-8 are never taken for white space.
std::string_view trim(std::string_view s);

inline bool is_blank(std::string_view s) {
  return trim(s).empty();
}

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

inline std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace keshd::config::text
