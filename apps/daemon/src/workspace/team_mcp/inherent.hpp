#pragma once

#include <string_view>

namespace keshd::workspace::team_mcp {

// The four servers the daemon itself keeps in the device layer:
// "quorval-introspect", "playwright", "chrome-control", "open-computer-use"
// (exact, case-sensitive).
bool is_inherent(std::string_view name);

}  // namespace keshd::workspace::team_mcp
