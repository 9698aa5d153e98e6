#pragma once

// The MCP SDK installed beside pi in the managed runtime (also when pi
// itself is configured elsewhere), and whether it meets the pin.

#include <optional>
#include <string>

#include "core/layout.hpp"

namespace keshd::toolchain::mcp_sdk {

// `version` of <node_modules>/@modelcontextprotocol/sdk/package.json.
std::optional<std::string> installed_version(const Layout& layout);

// True for an empty pin; else the installed version is the pin or later.
bool satisfied(const Layout& layout);

}  // namespace keshd::toolchain::mcp_sdk
