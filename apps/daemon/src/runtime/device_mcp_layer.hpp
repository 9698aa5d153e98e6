#pragma once

#include "core/layout.hpp"

namespace keshd::runtime {

// Brings the device MCP file up to date before MCP layers are used; when it
// changed, refreshes every workspace's effective MCP file. Never fails: a
// failure is logged as "seeding device MCP config failed".
void ensure_device_mcp_layer(const Layout& layout);

}  // namespace keshd::runtime
