#pragma once

// UTF-8 and ASCII helpers of this library: the shared UTF-8 and white-space
// helpers, plus ASCII case and hexadecimal.

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/types/text.hpp"

namespace quorval::runtime_env::text {

using quorval::types::text::is_blank;
using quorval::types::text::is_valid_utf8;
using quorval::types::text::lossy_utf8;
using quorval::types::text::path_text;
using quorval::types::text::split_white_space;
using quorval::types::text::trim;
using quorval::types::text::trim_end;

// The parts joined. (GCC 12 at -O3 warns falsely on `"." + std::string(x)`.)
std::string concat(std::initializer_list<std::string_view> parts);

std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::string_view bytes);

}  // namespace quorval::runtime_env::text
