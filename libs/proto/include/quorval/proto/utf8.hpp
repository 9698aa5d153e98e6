#pragma once

#include <cstdint>
#include <span>

namespace quorval::proto {

// True when the bytes are well-formed UTF-8: shortest forms only, no
// surrogate code points, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace quorval::proto
