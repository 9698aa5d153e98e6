/*
 * Hashes the fingerprint form of an MCP server map, length first, and formats the result as
 * hexadecimal.
 */
#include "runtime/mcp_fingerprint.hpp"

#include <fmt/format.h>

#include "core/siphash.hpp"

namespace keshd::runtime {

std::string config_fingerprint(const workspace::control::McpServerMap& servers) {
  const std::string form = workspace::control::fingerprint_form(servers);
  siphash::Hasher hasher({}, 1, 3);
  hasher.write_u64_le(form.size());
  hasher.write(form);
  return fmt::format("{:x}", hasher.finish());
}

}  // namespace keshd::runtime
