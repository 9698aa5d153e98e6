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

JsonValue text_map(const quorval::records::OrderedMap<std::string>& entries) {
  JsonValue object = JsonValue::object();
  for (const auto& [key, value] : entries)
    object[key] = value;
  return object;
}

JsonValue reduced(const McpServerConfig& server) {
  JsonValue entry = JsonValue::object();
  entry["type"] = server.type;
  if (server.type == "remote") {
    entry["url"] = server.url.value_or("");
    entry["headers"] = text_map(server.headers);
  } else {
    entry["command"] = server.command;
    entry["environment"] = text_map(server.environment);
  }
  return entry;
}

// The document written, whether or not the write succeeded.
JsonValue write_effective(const Layout& layout, const fs::path& workspace) {
  const auto servers = workspace::team_mcp::load_merged_mcp_lossy(layout, workspace);
  const fs::path path = effective_mcp_path(layout, workspace);
  JsonValue document = effective_mcp_document(workspace, servers);
  if (auto written = store::ConfigStore::write_value_at(path, document); !written) {
    log::warn(kLogTarget, "write mcp.effective.json failed",
              {{"path", text::path_text(path)}, {"error", written.error().message()}});
  }
  return document;
}

// The workspace an effective file names, when that is still a directory.
std::optional<fs::path> named_workspace(const fs::path& file) {
  auto text = quorval::fileio::read_text(file, {.max_bytes = kMaxEffectiveBytes, .follow_symlink = false});
  if (!text) return std::nullopt;
  auto document = quorval::records::parse_json(*text);
  if (!document || !document->is_object()) return std::nullopt;
  auto found = document->find("workspace");
  if (found == document->end() || !found->is_string()) return std::nullopt;
  fs::path workspace(found->get<std::string>());
  std::error_code error;
  if (workspace.empty() || !fs::is_directory(workspace, error)) return std::nullopt;
  return workspace;
}

}  // namespace

JsonValue effective_mcp_document(const fs::path& workspace, const workspace::control::McpServerMap& servers) {
  JsonValue mcp = JsonValue::object();
  for (const auto& [name, server] : servers)
    mcp[name] = reduced(server);
  JsonValue document = JsonValue::object();
  document["mcp"] = std::move(mcp);
  document["workspace"] = text::path_text(workspace);
  return document;
}

std::optional<std::string> effective_mcp_servers(const Layout& layout, const fs::path& workspace) {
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
  const fs::path folders = layout.team_state_dir(config::home_tree::active_team(layout)) / "workspaces";
  // Listed first: a rewrite may add a folder while the listing runs.
  std::vector<fs::path> named;
  std::error_code error;
  for (fs::directory_iterator it(folders, error), end; !error && it != end; it.increment(error)) {
    if (auto found = named_workspace(it->path() / kFileName)) named.push_back(std::move(*found));
  }
  for (const fs::path& each : named)
    write_effective(layout, each);
}

}  // namespace keshd::runtime::pi_rpc
