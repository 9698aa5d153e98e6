#pragma once

// Small UTF-8 helpers for names read from the file system and the environment.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorval::binpath::text {

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when the bytes there
// do not start one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// The text without leading and trailing Unicode white space. Expects UTF-8.
std::string_view trim(std::string_view s);

}  // namespace quorval::binpath::text
