#pragma once

// Reading and writing JSON text with the system's own error texts and layout.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/runtime_env/json_value.hpp"

namespace quorval::runtime_env::json_text {

// The whole text as one JSON value; the error is the JSON reader's text.
std::expected<JsonValue, std::string> parse(std::string_view text);

// The whole text as one JSON object; other values fail with the reader's
// type error.
std::expected<JsonValue, std::string> parse_object(std::string_view text);

// The first JSON value of the text when it is a complete object, whatever
// follows it.
std::optional<JsonValue> parse_leading_object(std::string_view text);

// Pretty form: two-space indentation, ": " after keys, non-ASCII unescaped.
std::string to_pretty(const JsonValue& value);

// Compact form: no white space between tokens.
std::string to_compact(const JsonValue& value);

}  // namespace quorval::runtime_env::json_text
