#pragma once

// Text helpers shared by the self-update, the toolchain status and error
// reporting: program output and paths become UTF-8 text, and white space is
// Unicode white space.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::self_update::text {

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

inline std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// Without leading and trailing Unicode white space. Bytes that are not
// well-formed UTF-8 are never white space.
std::string_view trim(std::string_view text);

// The words between runs of Unicode white space; none for blank text.
std::vector<std::string_view> split_white_space(std::string_view text);

// The text up to its first line break ("\n", or "\r\n"); all of it when
// there is none.
std::string_view first_line(std::string_view text);

// Without any leading lower-case "v".
std::string_view strip_leading_v(std::string_view text);

}  // namespace keshd::self_update::text
