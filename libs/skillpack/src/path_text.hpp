#pragma once

#include <string>
#include <string_view>

namespace quorval::skillpack {

// `bytes` as UTF-8 text, each invalid sequence (its longest valid-looking
// start, at least one byte) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// A file name as it appears in a manifest path: lossy UTF-8, "\" as "/".
std::string manifest_name(std::string_view file_name);

}  // namespace quorval::skillpack
