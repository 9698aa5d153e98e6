#include "workspace/team_mcp/scan.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/global_team_store.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/json_value.hpp"
#include "workspace/team_mcp/cursor_server.hpp"
#include "workspace/team_mcp/onboarded_team.hpp"

namespace keshd::workspace::team_mcp {
namespace {

namespace fs = std::filesystem;
namespace rec = quorval::records;
using control::McpServerMap;

// Team definitions are a few servers each; anything larger is not one.
constexpr std::size_t kMaxTeamFileBytes = 1024 * 1024;

std::optional<std::string> read_small_file(const fs::path& file) {
  // Never following a final link, and refusing FIFOs and devices without
  // blocking on them.
  auto text = quorval::fileio::read_text(file, {.max_bytes = kMaxTeamFileBytes, .follow_symlink = false});
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Whether `inner` (canonical) lies strictly below `outer` (canonical).
bool lies_below(const fs::path& inner, const fs::path& outer) {
  const fs::path relative = inner.lexically_relative(outer);
  if (relative.empty() || relative == ".") return false;
  return *relative.begin() != "..";
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  fs::path target = fs::canonical(path, error);
  if (error) return std::nullopt;
  return target;
}

const rec::JsonValue* cached_servers(const rec::JsonValue& document) {
  if (!document.is_object()) return nullptr;
  for (const char* key : {"mcpServers", "mcp"}) {
    auto found = document.find(key);
    if (found != document.end() && found->is_object()) return &*found;
  }
  return nullptr;
}

// The cloud cache's servers, or none when the cache does not hold any.
std::optional<McpServerMap> read_cloud_cache(const fs::path& file) {
  auto text = read_small_file(file);
  if (!text) return std::nullopt;
  auto document = rec::parse_json(*text);
  if (!document) return std::nullopt;
  const rec::JsonValue* servers = cached_servers(*document);
  if (servers == nullptr) return std::nullopt;
  McpServerMap out;
  for (const auto& [name, value] : servers->items()) {
    if (auto entry = read_cursor_server(value)) {
      out.insert_or_assign(name, convert_cursor_server(*entry));
    } else if (auto record = control::read_mcp_server(value)) {
      out.insert_or_assign(name, std::move(*record));
    }
  }
  return out;
}

// The "*.json" names directly in `folder`, in byte order.
std::vector<std::string> json_file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (path.extension() == ".json") names.push_back(path.filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The servers of every file in the ".mcp" folder of `owner`. Links are
// resolved before reading, and must stay inside: the folder inside `owner`,
// a file inside the folder.
void read_definition_folder(const fs::path& owner, McpServerMap& out) {
  const auto owner_path = resolved(owner);
  if (!owner_path) return;
  const auto folder = resolved(*owner_path / ".mcp");
  if (!folder || !lies_below(*folder, *owner_path)) return;
  std::error_code error;
  if (!fs::is_directory(*folder, error)) return;
  for (const std::string& name : json_file_names(*folder)) {
    const auto file = resolved(*folder / name);
    if (!file || !lies_below(*file, *folder)) continue;
    auto text = read_small_file(*file);
    if (!text) continue;
    auto parsed = read_team_mcp_file(*text);
    if (!parsed) continue;
    for (const auto& [server_name, entry] : parsed->mcp_servers)
      out.insert_or_assign(server_name, convert_cursor_server(entry));
  }
}

}  // namespace

McpServerMap scan_team_mcp(const Layout& layout, const fs::path& workspace) {
  const std::optional<std::string> team = onboarded_team_id(layout);
  if (team) {
    if (auto cached = read_cloud_cache(layout.team_cloud_mcp_file(*team))) return std::move(*cached);
  }
  McpServerMap out;
  if (!team) {
    read_definition_folder(workspace / "quorval-team", out);
    return out;
  }
  read_definition_folder(config::global_team_store::resolve_team_dir(layout, workspace, *team), out);
  read_definition_folder(layout.team_cloud_dir(*team), out);
  return out;
}

}  // namespace keshd::workspace::team_mcp
