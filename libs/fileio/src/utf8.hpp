#pragma once

#include <string_view>

namespace quorval::fileio::utf8 {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool is_valid(std::string_view bytes);

}  // namespace quorval::fileio::utf8
