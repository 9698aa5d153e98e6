#include "workspace/device_mcp/device_mcp.hpp"

// Placeholder until the device file is built.

namespace keshd::workspace::device_mcp {

control::McpServerMap load_device_mcp(const Layout&) {
  return {};
}

control::ControlResult<bool> put_device_entries(const Layout&, const control::McpServerMap&) {
  return false;
}

}  // namespace keshd::workspace::device_mcp
