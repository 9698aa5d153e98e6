#pragma once

// The device MCP file, "mcp.json" in the daemon home: the device layer of
// MCP servers shared by every workspace, with the daemon's four inherent
// servers kept in it. A JSON object: "$schema", "mcp" (server name to
// record) and any other keys, kept in their order. The whole file is read
// and written by raw_file.hpp; ensure.hpp keeps the inherent servers.

#include "core/layout.hpp"
#include "workspace/control/error.hpp"
#include "workspace/control/mcp_server_config.hpp"
#include "workspace/control/store.hpp"

namespace keshd::workspace::device_mcp {

// The file's "mcp" read as a server map; empty when the file or any record
// in it does not read. Never fails.
control::McpServerMap load_device_mcp(const Layout& layout);

// Stores the inherent servers among `servers` (others are ignored), their
// "source" cleared; true when the file changed. Parse "device mcp is not an
// object" when "mcp" is no object.
control::ControlResult<bool> put_device_entries(const Layout& layout, const control::McpServerMap& servers);

}  // namespace keshd::workspace::device_mcp
