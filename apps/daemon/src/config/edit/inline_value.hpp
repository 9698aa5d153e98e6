#pragma once

// One-line text of a configuration value, for listings that show a value
// next to its key.

#include <string>

#include "quorval/records/toml_value.hpp"

namespace keshd::config::edit {

// A string in double quotes with backslash escapes (quote, backslash, tab,
// CR, LF, NUL; combining marks and unprintable characters as \u{hex});
// integers in decimal; floats by their shortest exact digits without an
// exponent ("2" for 2.0, "NaN", "inf", "-inf"); booleans; date-times in TOML
// form; arrays as "[a, b]" of these same texts; tables as TOML inline tables
// "{ k = v, ... }" in key order. Never fails.
std::string format_inline_value(const quorval::records::TomlValue& value);

}  // namespace keshd::config::edit
