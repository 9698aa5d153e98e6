#pragma once

// The desktop program's URL scheme, which the introspection tool needs in its
// environment ("QUORVAL_APP_SCHEME") to call the program back.

#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::workspace::device_mcp {

// QUORVAL_APP_SCHEME trimmed, when it is valid UTF-8 and not blank; else
// `app_scheme` of daemon.toml trimmed, when the file loads and it is not
// blank; else none. Not validated: callers apply is_valid_scheme. The
// variable wins even when it is invalid and the file's value is valid.
std::optional<std::string> resolve_app_scheme(const Layout& layout);

// A lower-case ASCII letter, then lower-case ASCII letters, digits, "+", "-"
// or ".".
bool is_valid_scheme(std::string_view text);

}  // namespace keshd::workspace::device_mcp
