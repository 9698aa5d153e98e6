#pragma once

#include <string_view>

namespace quorval::transport {

// `text` without the Unicode white space (the White_Space property) at
// either end. Invalid UTF-8 is kept as it is.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quorval::transport
