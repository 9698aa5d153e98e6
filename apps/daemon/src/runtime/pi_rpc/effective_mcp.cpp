/*
 * Turns a workspace's merged server map into the file the agent extension watches and the string a
 * host gets. bridged() filters and reshapes one server, effective_mcp_map collects what is left,
 * and write_effective loads the layers and stores the document. A refresh without a workspace goes
 * the other way: it reads the paths out of the files already there and rewrites each. No list of
 * workspaces is kept in memory, so one without an effective file is not reached that way.
 */
#include "runtime/pi_rpc/effective_mcp.hpp"

#include <string>
#include <system_error>
#include <vector>

#include "config/home_tree.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/config_store.hpp"
#include "workspace/team_mcp/layers.hpp"
#include "workspace/team_mcp/persisted.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace fs = std::filesystem;
namespace store = quorval::runtime_env::config_store;
using quorval::records::JsonValue;
using workspace::control::McpServerConfig;

constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";
constexpr std::string_view kFileName = "mcp.effective.json";
// An effective file is the merged map of one workspace: small.
constexpr std::size_t kMaxEffectiveBytes = 4 * 1024 * 1024;

// The daemon's own remote tool server is not bridged into the agent.
constexpr std::string_view kDaemonRemoteTools = "keshd-remote-tools";

// One serialised server as the agent gets it, or nothing when the agent
// cannot use it (logged where that is worth a warning).
std::optional<JsonValue> bridged(const std::string& name, const JsonValue& entry) {
  if (name == kDaemonRemoteTools || !entry.is_object()) return std::nullopt;
  // A missing "enabled", or one that is not a boolean, such as the text "false", leaves the server
  // in.
  if (const auto enabled = entry.find("enabled");
      enabled != entry.end() && enabled->is_boolean() && !enabled->get<bool>())
    return std::nullopt;
  // Built up from nothing rather than copied, so fields of the entry not named below do not reach
  // the agent.
  JsonValue out = JsonValue::object();
  const auto type = entry.find("type");
  // Everything else is treated as local, an entry without a type included, and must then pass the
  // command checks.
  if (type != entry.end() && type->is_string() && type->get<std::string>() == "remote") {
    const auto url = entry.find("url");
    if (url == entry.end() || !url->is_string() || url->get<std::string>().empty()) {
      log::warn(kLogTarget, "remote MCP server has no url; not bridging it into pi", {{"server", name}});
      return std::nullopt;
    }
    out["type"] = "remote";
    out["url"] = *url;
    // Headers of another type are left out, but the server itself stays; the environment of a
    // local server is treated alike.
    if (const auto headers = entry.find("headers"); headers != entry.end() && headers->is_object())
      out["headers"] = *headers;
    return out;
  }
  const auto command = entry.find("command");
  if (command == entry.end() || !command->is_array() || command->empty()) return std::nullopt;
  // Must come before the program is read, since get<std::string> throws on a part that is not
  // text. A command such as ["node", 1] drops the server without a log line.
  for (const JsonValue& part : *command)
    if (!part.is_string()) return std::nullopt;
  const std::string program = command->front().get<std::string>();
  // A bare name such as "node" is passed on unchecked. One with a slash is looked up, a relative
  // path against the daemon's own working directory. symlink_status does not follow a final link,
  // so a dangling one counts as present, while a lookup that fails counts as missing.
  if (program.find('/') != std::string::npos) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(program, error))) {
      log::warn(kLogTarget, "MCP server command not found on this machine; not bridging it into pi",
                {{"server", name}, {"path", program}});
      return std::nullopt;
    }
  }
  out["type"] = "local";
  out["command"] = *command;
  if (const auto environment = entry.find("environment");
      environment != entry.end() && environment->is_object())
    out["environment"] = *environment;
  return out;
}

}  // namespace

// With one disabled server, one remote server with a url and "keshd-remote-tools", the result
// holds just the remote one. If nothing is left it is an empty object, not null.
JsonValue effective_mcp_map(const workspace::control::McpServerMap& servers) {
  JsonValue map = JsonValue::object();
  for (const auto& [name, server] : servers) {
    if (auto entry = bridged(name, workspace::control::mcp_server_json(server)))
      map[name] = std::move(*entry);
  }
  return map;
}

namespace {

// The document written, whether or not the write succeeded.
JsonValue write_effective(const Layout& layout, const fs::path& workspace) {
  const auto servers = workspace::team_mcp::load_merged_mcp_lossy(layout, workspace);
  const fs::path path = effective_mcp_path(layout, workspace);
  JsonValue document = effective_mcp_document(workspace, servers);
  // An unchanged map leaves the file (and its time) alone: the extension's
  // watcher fires only on real changes.
  if (auto written = store::ConfigStore::write_if_changed_at(path, document); !written) {
    log::warn(kLogTarget, "writing effective MCP file failed",
              {{"path", text::path_text(path)}, {"error", written.error().message()}});
  }
  return document;
}

// The workspace an effective file names, when that is still a directory.
std::optional<fs::path> named_workspace(const fs::path& file) {
  // Any failure to read, a missing file included, means that the folder names no workspace and is
  // skipped.
  auto text = quorval::fileio::read_text(file, {.max_bytes = kMaxEffectiveBytes, .follow_symlink = false});
  if (!text) return std::nullopt;
  auto document = quorval::records::parse_json(*text);
  if (!document || !document->is_object()) return std::nullopt;
  auto found = document->find("workspace");
  if (found == document->end() || !found->is_string()) return std::nullopt;
  fs::path workspace(found->get<std::string>());
  std::error_code error;
  // A workspace deleted since the last write is passed over, and its old effective file stays as
  // it was.
  if (workspace.empty() || !fs::is_directory(workspace, error)) return std::nullopt;
  return workspace;
}

}  // namespace

JsonValue effective_mcp_document(const fs::path& workspace, const workspace::control::McpServerMap& servers) {
  JsonValue document = JsonValue::object();
  // named_workspace reads this field back during a full refresh, so the key must be the same in
  // both places.
  document["workspace"] = text::path_text(workspace);
  document["mcp"] = effective_mcp_map(servers);
  return document;
}

std::optional<std::string> effective_mcp_servers(const Layout& layout, const fs::path& workspace) {
  // The map comes from the document in memory, not from the file, so a host still gets its servers
  // when the write failed.
  const JsonValue document = write_effective(layout, workspace);
  const auto mcp = document.find("mcp");
  if (mcp == document.end() || !mcp->is_object() || mcp->empty()) return std::nullopt;
  return mcp->dump();
}

fs::path effective_mcp_path(const Layout& layout, const fs::path& workspace) {
  return workspace::team_mcp::workspace_config_dir(layout, workspace) / kFileName;
}

void refresh_effective_mcp(const Layout& layout, const std::optional<fs::path>& workspace) {
  if (workspace) {
    write_effective(layout, *workspace);
    return;
  }
  // Only the active team's folders are gone through, one effective file looked for in each.
  const fs::path folders = layout.team_state_dir(config::home_tree::active_team(layout)) / "workspaces";
  // Listed first: a rewrite may add a folder while the listing runs.
  std::vector<fs::path> named;
  std::error_code error;
  // With the error code nothing is thrown: a missing folder gives no rounds, and a failure midway
  // ends the listing while the workspaces found so far are still rewritten.
  for (fs::directory_iterator it(folders, error), end; !error && it != end; it.increment(error)) {
    if (auto found = named_workspace(it->path() / kFileName)) named.push_back(std::move(*found));
  }
  for (const fs::path& each : named)
    write_effective(layout, each);
}

}  // namespace keshd::runtime::pi_rpc
