#pragma once

// The few JSON bytes whose exact form the skill-pack files fix: strings with
// a minimal set of escapes, and the pretty layout of origin.json.

#include <expected>
#include <string>
#include <string_view>

#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack {

// Appends `text` as a JSON string: only '"', '\' and the characters below
// U+0020 are escaped; "/", U+007F and non-ASCII characters are written as
// they are. Fails (invalid data) when `text` is not UTF-8.
std::expected<void, IoError> append_json_string(std::string& out, std::string_view text);

// A line break and two spaces per level, for the pretty layout.
void append_newline_indent(std::string& out, int level);

}  // namespace quorval::skillpack
