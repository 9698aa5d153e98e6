#pragma once

// One MCP server as every layer stores it (device file, team layer,
// workspace layer) and as the workspace API reads and answers it. The
// server's name is the key it is stored under, not a field. Members no field
// names are kept in the order received and written back after the known
// ones, so a record read and written again loses nothing.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/error.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/records/ordered_map.hpp"

namespace keshd::workspace::control {

struct McpServerConfig {
  std::string type;  // "local" (a command) or "remote" (a URL); empty when absent
  std::optional<bool> enabled;
  std::vector<std::string> command;  // the program, then its arguments
  quorval::records::OrderedMap<std::string> environment;
  std::optional<std::string> url;
  quorval::records::OrderedMap<std::string> headers;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> source;  // "inherent", "team" or "workspace"
  quorval::records::OrderedMap<quorval::records::JsonValue> extra;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = McpServerConfig;
    return rec::record("McpServerConfig", rec::field("type", &R::type).or_default().skip_if_empty(),
                       rec::field("enabled", &R::enabled).skip_if_none(),
                       rec::field("command", &R::command).or_default().skip_if_empty(),
                       rec::field("environment", &R::environment).or_default().skip_if_empty(),
                       rec::field("url", &R::url).skip_if_none(),
                       rec::field("headers", &R::headers).or_default().skip_if_empty(),
                       rec::field("timeout", &R::timeout).skip_if_none(),
                       rec::field("source", &R::source).skip_if_none())
        .keep_unknown(&R::extra);
  }

  // Member for member, `source`, `extra` and map order included (tests).
  bool operator==(const McpServerConfig&) const = default;
};

// Server name to record. Answers list servers by name; nothing else about
// the order is promised.
using McpServerMap = std::map<std::string, McpServerConfig>;

// The same server as far as layering cares: equal type, enabled, command,
// environment, url, headers and timeout. `source` and unknown members are
// not compared, nor the order of variables or headers.
bool same_server_settings(const McpServerConfig& a, const McpServerConfig& b);

// Reading. A record must be an object ("struct McpServerConfig"), a map an
// object ("a map") whose every record reads; a name given twice keeps the
// later record. Null reads as absent for enabled, url, timeout and source,
// and is a type error for the others.
std::expected<McpServerConfig, quorval::records::Error> read_mcp_server(
    const quorval::records::JsonValue& value);
std::expected<McpServerMap, quorval::records::Error> read_mcp_server_map(
    const quorval::records::JsonValue& value);
// A request body: a known member given twice in one record fails with
// "duplicate field `x`"; the error's to_string_with_path() names the server
// and member ("fs.timeout: invalid type: ...").
std::expected<McpServerMap, quorval::records::Error> read_mcp_server_map_text(std::string_view text);

// Writing: known members in declaration order, empty or absent ones left
// out, then the unknown members as received.
quorval::records::JsonValue mcp_server_json(const McpServerConfig& server);
quorval::records::JsonValue mcp_server_map_json(const McpServerMap& servers);
// Compact JSON text of the map, as the workspace API answers it.
std::string mcp_server_map_text(const McpServerMap& servers);

// The probe fingerprint's input: without white space, "[" then per server
// (in the map's byte order of names) "[<name as JSON string>,<record>]",
// separated by ",", then "]".
std::string fingerprint_form(const McpServerMap& servers);

// The value under `key` of a JSON object, an empty object appended under
// it first when the key is absent. What an existing key holds is returned
// as it is; the caller checks its kind. None when `object` is no object.
quorval::records::JsonValue* get_or_create_section(quorval::records::JsonValue& object, std::string_view key);

}  // namespace keshd::workspace::control
