#pragma once

#include <string>
#include <string_view>

namespace keshd::mqtt::supervisor {

// Appends `text` as a JSON string literal (quotes, escapes for '"', '\\' and
// control characters).
void append_json_string(std::string& out, std::string_view text);

}  // namespace keshd::mqtt::supervisor
