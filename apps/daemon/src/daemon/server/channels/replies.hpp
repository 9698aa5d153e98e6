#pragma once

// The reply texts of the channel commands: compact JSON (no spaces, no line
// end) with object keys in insertion order.

#include <string>
#include <string_view>

#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::channels {

using quorval::records::JsonValue;

// The compact text, or `fallback` when the value cannot be written (text
// that is not UTF-8).
std::string compact_or(const JsonValue& value, std::string_view fallback);

// {"ok":true,"result":…} and {"ok":false,"error":…}.
std::string ok_reply(JsonValue result);
std::string error_reply(std::string_view error);

}  // namespace keshd::daemon::server::channels
