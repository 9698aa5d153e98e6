#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorval::records::detail {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace quorval::records::detail
