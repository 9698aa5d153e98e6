/*
 * Reads team MCP entries from JSON and turns them into the daemon's own server configuration. Both
 * readers return the records library's error unchanged, while the conversion has no failure
 * result.
 */
#include "workspace/team_mcp/cursor_server.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::team_mcp {

namespace rec = quorval::records;

std::expected<TeamMcpFile, rec::Error> read_team_mcp_file(std::string_view text) {
  return rec::from_json<TeamMcpFile>(text);
}

std::expected<CursorMcpServer, rec::Error> read_cursor_server(const rec::JsonValue& value) {
  return rec::from_json_value<CursorMcpServer>(value);
}

control::McpServerConfig convert_cursor_server(const CursorMcpServer& server) {
  control::McpServerConfig out;
  out.enabled = true;
  if (server.url) {
    out.type = "remote";
    out.url = server.url;
    if (server.headers) out.headers = *server.headers;
    return out;
  }
  out.type = "local";
  // Command "npx" with args "-y" and "pkg" becomes ["npx", "-y", "pkg"]. With neither present the
  // list stays empty.
  if (server.command) out.command.push_back(*server.command);
  if (server.args) out.command.insert(out.command.end(), server.args->begin(), server.args->end());
  if (server.env) out.environment = *server.env;
  return out;
}

}  // namespace keshd::workspace::team_mcp
