#pragma once

// The team's shared MCP definitions: files with one object "mcpServers"
// whose members are servers, each a program to start (command, args, env)
// or an address to reach (url, headers). The team cloud hands servers out
// in the same entry shape.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/error.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/records/ordered_map.hpp"
#include "workspace/control/mcp_server_config.hpp"

namespace keshd::workspace::team_mcp {

// One server entry. Every key is optional and null counts as absent; other
// keys (type, disabled, timeout...) are skipped. Also read as a list of
// exactly five values in this order.
struct CursorMcpServer {
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<quorval::records::OrderedMap<std::string>> env;
  std::optional<std::string> url;  // present: a remote server
  std::optional<quorval::records::OrderedMap<std::string>> headers;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = CursorMcpServer;
    return rec::record("CursorMcpServer", rec::field("command", &R::command), rec::field("args", &R::args),
                       rec::field("env", &R::env), rec::field("url", &R::url),
                       rec::field("headers", &R::headers));
  }

  bool operator==(const CursorMcpServer&) const = default;
};

// One team MCP file. A missing "mcpServers" means no servers; null or a
// list there rejects the file. Also read as a list of at most one value.
struct TeamMcpFile {
  quorval::records::OrderedMap<CursorMcpServer> mcp_servers;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("TeamMcpFile", rec::field("mcpServers", &TeamMcpFile::mcp_servers).or_default());
  }

  bool operator==(const TeamMcpFile&) const = default;
};

// The whole text of a file: one JSON value and white space, nothing else.
// Any error rejects the whole file, valid servers included.
std::expected<TeamMcpFile, quorval::records::Error> read_team_mcp_file(std::string_view text);

// One entry already parsed (an entry of the team cloud cache).
std::expected<CursorMcpServer, quorval::records::Error> read_cursor_server(
    const quorval::records::JsonValue& value);

// With a url: "remote" with the url and its headers (command, args and env
// ignored). Without: "local" with command followed by args, and env (headers
// ignored). Always enabled; no timeout, source or other members.
control::McpServerConfig convert_cursor_server(const CursorMcpServer& server);

}  // namespace keshd::workspace::team_mcp
