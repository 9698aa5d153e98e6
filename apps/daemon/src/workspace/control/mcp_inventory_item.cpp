/*
 * Builds the listing entry of one MCP server from its stored record. to_inventory_item() fills the
 * fields, reduce_remote_url() shortens the address and sorted_names() takes just the keys of a
 * map.
 */
#include "workspace/control/mcp_inventory_item.hpp"

#include <algorithm>
#include <vector>

namespace keshd::workspace::control {
namespace {

constexpr std::string_view kNoAddress = "<remote>";

std::vector<std::string> sorted_names(const quorval::records::OrderedMap<std::string>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& [name, value] : entries)
    names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// An absent source equals neither string and so ends as "personal", as "workspace" does.
std::string inventory_source(const std::optional<std::string>& source) {
  if (source == "inherent") return "builtin";
  if (source == "team") return "team";
  return "personal";
}

}  // namespace

std::string reduce_remote_url(std::string_view url) {
  // Cut first, so that a "://", "/" or "@" in the query or fragment is not taken for part of the
  // address. Without either mark the whole text stays.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::string(kNoAddress);
  const std::string_view scheme = url.substr(0, separator);
  std::string_view rest = url.substr(separator + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (scheme.empty() || rest.empty()) return std::string(kNoAddress);
  return std::string(scheme) + "://" + std::string(rest);
}

quorval::AgentMcpInventoryItem to_inventory_item(std::string_view name, const McpServerConfig& server) {
  quorval::AgentMcpInventoryItem item;
  item.id = std::string(name);
  item.name = std::string(name);
  item.source = inventory_source(server.source);
  item.transport = server.url ? "http" : "stdio";
  if (server.url) {
    item.command_or_url = reduce_remote_url(*server.url);
  } else if (!server.command.empty()) {
    item.command_or_url = server.command.front();
  }
  item.config_status = "installed";
  item.runtime_status = "unknown";
  item.configured_env_keys = sorted_names(server.environment);
  item.configured_header_keys = sorted_names(server.headers);
  item.read_only = server.source == "inherent";
  return item;
}

}  // namespace keshd::workspace::control
