/*
 * Converts MCP server records to and from JSON, compares them for layering and writes the text a
 * fingerprint is made from. The member rules sit in McpServerConfig::describe(), so a change there
 * alters reading, writing and the fingerprint text together.
 */
#include "workspace/control/mcp_server_config.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::control {
namespace {

namespace rec = quorval::records;

// Maps of text compare as sets of pairs: their order carries no meaning.
bool same_entries(const rec::OrderedMap<std::string>& a, const rec::OrderedMap<std::string>& b) {
  // Without this check {A=1} would equal {A=1, B=2}, because the loop looks up only the keys of
  // `a`.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const std::string* other = b.find(key);
    if (other == nullptr || *other != value) return false;
  }
  return true;
}

}  // namespace

// Absent and default values differ: an empty type is not "local", and an unset enabled is not
// true.
bool same_server_settings(const McpServerConfig& a, const McpServerConfig& b) {
  return a.type == b.type && a.enabled == b.enabled && a.command == b.command &&
         same_entries(a.environment, b.environment) && a.url == b.url && same_entries(a.headers, b.headers) &&
         a.timeout == b.timeout;
}

std::expected<McpServerConfig, rec::Error> read_mcp_server(const rec::JsonValue& value) {
  return rec::from_json_value<McpServerConfig>(value);
}

std::expected<McpServerMap, rec::Error> read_mcp_server_map(const rec::JsonValue& value) {
  return rec::from_json_value<McpServerMap>(value);
}

std::expected<McpServerMap, rec::Error> read_mcp_server_map_text(std::string_view text) {
  return rec::from_json<McpServerMap>(text);
}

rec::JsonValue mcp_server_json(const McpServerConfig& server) {
  return rec::to_json_value(server);
}

rec::JsonValue mcp_server_map_json(const McpServerMap& servers) {
  return rec::to_json_value(servers);
}

std::string mcp_server_map_text(const McpServerMap& servers) {
  return rec::to_json(servers);
}

// Whole records go in, source and unknown members included, so servers equal under
// same_server_settings() can still give different text. An empty map gives []; a server a with
// only the command x gives [["a",{"command":["x"]}]].
std::string fingerprint_form(const McpServerMap& servers) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, server] : servers) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += rec::to_json(name);
    out += ',';
    out += rec::to_json(server);
    out += ']';
  }
  out += ']';
  return out;
}

rec::JsonValue* get_or_create_section(rec::JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const std::string name(key);
  auto found = object.find(name);
  if (found == object.end()) found = object.emplace(name, rec::JsonValue::object()).first;
  // Points into `object`, which must outlive its use.
  return &*found;
}

}  // namespace keshd::workspace::control
