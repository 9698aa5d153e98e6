#pragma once

// The key of the MCP tool-probe cache: a short hash of a workspace's server
// map, equal for equal maps whatever order they were built in.

#include <string>

#include "workspace/control/mcp_server_config.hpp"

namespace keshd::runtime {

// SipHash-1-3 under the all-zero key of the map's fingerprint form, fed as
// its length (8 bytes, little-endian) then its bytes; lower-case
// hexadecimal without leading zeros.
std::string config_fingerprint(const workspace::control::McpServerMap& servers);

}  // namespace keshd::runtime
