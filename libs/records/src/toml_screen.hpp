#pragma once

// A pass over TOML text before toml++ sees it. toml++ recurses once per
// segment of a dotted key or table header and once per nested inline value,
// and reaches undefined behaviour on some non-ASCII characters where TOML
// allows only ASCII (between tokens, in bare keys, after the line-ending
// backslash of a multi-line basic string). The screen refuses both with an
// error at the offending line and column; non-ASCII text inside strings and
// comments passes.

#include <cstddef>
#include <optional>
#include <string_view>

#include "quorval/records/error.hpp"

namespace quorval::records::detail {

// The deepest a value may sit: table header segments, dotted key segments
// and nested inline tables and arrays counted together.
inline constexpr std::size_t kMaxTomlDepth = 128;

// The refusal, or nothing when toml++ may parse the text.
std::optional<Error> screen_toml(std::string_view text);

}  // namespace quorval::records::detail
