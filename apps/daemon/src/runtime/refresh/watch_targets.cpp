/*
 * Turns workspace folders into the set of existing directories to watch, and a changed path back
 * into the workspaces and kinds of change it stands for. Both directions take the configuration
 * files and the team skill folder from the same helpers, so the two agree on those places; the
 * other places are spelled out in each. Path tests go through components, so a trailing separator
 * makes no difference. Only RefreshDebounce keeps state between calls, while folders and links are
 * looked up anew each time.
 */
#include "runtime/refresh/watch_targets.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/text.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "workspace/control/workspace_id.hpp"

namespace keshd::runtime::refresh {
namespace {

namespace fs = std::filesystem;

// A wanted place, not yet checked for existence. When recursive is false, path names a file and
// its parent folder is what gets watched.
struct WatchRoot {
  fs::path path;
  bool recursive = false;
};

// The components of a path without the empty one a trailing separator adds.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts(path.begin(), path.end());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

fs::path workspace_config(const fs::path& root) {
  return quorval::runtime_env::storage_namespace::workspace_config_path_from_env(root);
}

// The legacy configuration file when it is not the brand's own one.
std::optional<fs::path> distinct_legacy_config(const fs::path& root, const fs::path& config) {
  // Returning nothing when both paths agree keeps one file from being handled twice.
  fs::path legacy = legacy_workspace_config(root);
  if (components(legacy) == components(config)) return std::nullopt;
  return legacy;
}

// The caller works out in_global_skills once, as it does not depend on root. It is tried last, so
// a rule for the workspace's own folders decides before it.
std::optional<RefreshChangeKind> classify_for(const fs::path& changed, const fs::path& root,
                                              bool in_global_skills) {
  const fs::path config = workspace_config(root);
  if (components(changed) == components(config)) return RefreshChangeKind::QuorvalConfig;
  if (auto legacy = distinct_legacy_config(root, config);
      legacy && components(changed) == components(*legacy))
    return RefreshChangeKind::QuorvalConfig;
  if (lies_in(changed, root / "quorval-team" / ".mcp")) return RefreshChangeKind::Mcp;
  if (lies_in(changed, root / "quorval-team" / "_secrets")) return RefreshChangeKind::EnvVars;
  if (lies_in(changed, root / "palvenor" / "_secrets")) return RefreshChangeKind::EnvVars;
  if (lies_in(changed, root / ".claude" / "skills") || lies_in(changed, root / ".agents" / "skills"))
    return RefreshChangeKind::Skills;
  // When the skills folder is reached through a link, the second path catches changes reported
  // under the real location.
  for (const fs::path& child : team_link_child_paths(root))
    if (lies_in(changed, child)) return RefreshChangeKind::Skills;
  if (in_global_skills) return RefreshChangeKind::Skills;
  return std::nullopt;
}

}  // namespace

std::string workspace_runtime_id(const fs::path& path) {
  return workspace::control::base64url_encode(text::path_text(path));
}

// Whole components are compared, so /a/bc does not lie in /a/b although its text begins that way.
// Links and ".." are not resolved here.
bool lies_in(const fs::path& path, const fs::path& folder) {
  const std::vector<fs::path> inner = components(path);
  const std::vector<fs::path> outer = components(folder);
  // Without this check std::equal would read past the end of inner.
  if (outer.size() > inner.size()) return false;
  return std::equal(outer.begin(), outer.end(), inner.begin());
}

fs::path legacy_workspace_config(const fs::path& root) {
  return root / ".quorval" / "quorval.json";
}

std::vector<fs::path> team_link_child_paths(const fs::path& root) {
  std::vector<fs::path> paths{root / "quorval-team" / "skills"};
  std::error_code error;
  // With the error code a missing folder does not throw; the unresolved path is then the only one
  // returned.
  fs::path real = fs::canonical(paths.front(), error);
  if (!error && components(real) != components(paths.front())) paths.push_back(std::move(real));
  return paths;
}

WatchMap desired_watch_targets(std::span<const WatchedWorkspace> workspaces,
                               const std::optional<fs::path>& home) {
  std::vector<WatchRoot> roots;
  for (const WatchedWorkspace& workspace : workspaces) {
    const fs::path& root = workspace.workspace_path;
    const fs::path config = workspace_config(root);
    roots.push_back({config, false});
    if (auto legacy = distinct_legacy_config(root, config)) roots.push_back({*legacy, false});
    roots.push_back({root / ".claude" / "skills", true});
    roots.push_back({root / ".agents" / "skills", true});
    for (fs::path& child : team_link_child_paths(root))
      roots.push_back({std::move(child), true});
    roots.push_back({root / "quorval-team" / "_secrets", true});
    roots.push_back({root / "palvenor" / "_secrets", true});
  }
  if (home) {
    roots.push_back({*home / ".claude" / "skills", true});
    roots.push_back({*home / ".agents" / "skills", true});
  }

  WatchMap targets;
  for (const WatchRoot& root : roots) {
    fs::path directory = root.recursive ? root.path : root.path.parent_path();
    // A bare file name has an empty parent path, which names no folder.
    if (directory.empty()) continue;
    std::error_code error;
    // A missing folder, or one that cannot be queried, is left out without an error and appears in
    // a later call once it exists.
    if (!fs::is_directory(directory, error)) continue;
    const WatchMode mode = root.recursive ? WatchMode::Recursive : WatchMode::NonRecursive;
    // try_emplace leaves an existing entry alone and the next line only upgrades, so the order of
    // the roots does not affect the mode.
    auto [entry, inserted] = targets.try_emplace(std::move(directory), mode);
    if (!inserted && mode == WatchMode::Recursive) entry->second = WatchMode::Recursive;
  }
  return targets;
}

std::vector<ClassifiedChange> classify_change_path(const fs::path& changed,
                                                   std::span<const WatchedWorkspace> workspaces,
                                                   const std::optional<fs::path>& home) {
  const bool in_global_skills = home && (lies_in(changed, *home / ".claude" / "skills") ||
                                         lies_in(changed, *home / ".agents" / "skills"));
  std::vector<ClassifiedChange> changes;
  // If two entries share a workspace id, the first one listed supplies the path and the second
  // adds no change of the same kind.
  std::set<std::pair<std::string, RefreshChangeKind>> seen;
  for (const WatchedWorkspace& workspace : workspaces) {
    const auto kind = classify_for(changed, workspace.workspace_path, in_global_skills);
    if (!kind || !seen.emplace(workspace.workspace_id, *kind).second) continue;
    changes.push_back({workspace.workspace_id, workspace.workspace_path, *kind});
  }
  return changes;
}

// With a change let through at 0 ms, those at 100 and 249 ms are refused and one at 250 ms passes.
// A refusal does not touch the stored time, so steady edits cannot hold the window shut.
bool RefreshDebounce::recordable(const std::string& workspace_id, RefreshChangeKind kind,
                                 std::chrono::steady_clock::time_point now) {
  auto key = std::make_pair(workspace_id, kind);
  if (auto found = last_recorded_.find(key); found != last_recorded_.end()) {
    // A time earlier than the stored one counts as zero elapsed and is refused.
    const auto elapsed = std::max(now - found->second, std::chrono::steady_clock::duration::zero());
    if (elapsed < kWindow) return false;
  }
  last_recorded_.insert_or_assign(std::move(key), now);
  return true;
}

void suppress_for_workspace_path(RuntimeRefreshCoordinator& coordinator, const fs::path& workspace_path,
                                 std::span<const RefreshChangeKind> kinds,
                                 std::chrono::steady_clock::duration duration) {
  coordinator.suppress_workspace_watch(workspace_runtime_id(workspace_path), kinds, duration);
}

}  // namespace keshd::runtime::refresh
