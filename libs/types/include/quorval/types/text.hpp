#pragma once

// Text helpers every program needs: bytes from files, programs and paths
// made into UTF-8 text, and white space as Unicode defines it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::types::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD (one per
// maximal ill-formed subpart).
std::string lossy_utf8(std::string_view bytes);

inline std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

// Without leading and trailing Unicode white space. Bytes that are not
// well-formed UTF-8 are never white space.
std::string_view trim(std::string_view text);

inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// The words between runs of Unicode white space; none for blank text.
std::vector<std::string_view> split_white_space(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters
// escaped (\", \\, \n, \r, \t, else \u{hex}), as debug forms and messages
// that name a value show it.
std::string debug_quoted(std::string_view text);

// Without trailing Unicode white space.
std::string_view trim_end(std::string_view text);

// Every CR LF pair turned into LF; a lone CR stays.
std::string crlf_to_lf(std::string_view text);

}  // namespace quorval::types::text
