#pragma once

// What the refresh watchers watch and what a changed path means: the pure
// half of the refresh watch. For a workspace folder ROOT and the user's home
// HOME the watched places are the workspace configuration file (and the
// legacy ROOT/.quorval/quorval.json), ROOT/.claude/skills, ROOT/.agents/skills,
// ROOT/quorval-team/skills (and its real path), ROOT/quorval-team/_secrets,
// ROOT/palvenor/_secrets, HOME/.claude/skills and HOME/.agents/skills.
// A file is watched through its folder, alone; a folder with all below it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "runtime/refresh/state.hpp"
#include "runtime/refresh/watch_registry.hpp"

namespace keshd::runtime::refresh {

class RuntimeRefreshCoordinator;

enum class WatchMode { NonRecursive, Recursive };

// Folder -> how to watch it: the desired state of the file watcher.
using WatchMap = std::map<std::filesystem::path, WatchMode>;

struct ClassifiedChange {
  std::string workspace_id;
  std::filesystem::path workspace_path;
  RefreshChangeKind kind;
  bool operator==(const ClassifiedChange&) const = default;
};

// The id of a workspace known by its folder only: the folder's text (lossy
// UTF-8) in unpadded URL-safe Base64.
std::string workspace_runtime_id(const std::filesystem::path& path);

// Whether `path` is `folder` or below it, compared component by component.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder);

// ROOT/.quorval/quorval.json.
std::filesystem::path legacy_workspace_config(const std::filesystem::path& root);

// ROOT/quorval-team/skills, then its fully resolved path when that differs.
std::vector<std::filesystem::path> team_link_child_paths(const std::filesystem::path& root);

// The folders that exist now among the wanted places; recursive wins when
// one folder is wanted both ways.
WatchMap desired_watch_targets(std::span<const WatchedWorkspace> workspaces,
                               const std::optional<std::filesystem::path>& home);

// One change per workspace the path concerns (the first rule that matches);
// a path in a global skill folder concerns every workspace.
std::vector<ClassifiedChange> classify_change_path(const std::filesystem::path& changed,
                                                   std::span<const WatchedWorkspace> workspaces,
                                                   const std::optional<std::filesystem::path>& home);

// Lets one change per workspace and kind through every 250 ms at most,
// the window running from the last change let through.
class RefreshDebounce {
 public:
  static constexpr std::chrono::milliseconds kWindow{250};

  bool recordable(const std::string& workspace_id, RefreshChangeKind kind,
                  std::chrono::steady_clock::time_point now);

 private:
  std::map<std::pair<std::string, RefreshChangeKind>, std::chrono::steady_clock::time_point> last_recorded_;
};

// Suppresses the watch of `kinds` for the workspace id derived from the
// folder (a caller knowing the cloud id suppresses that one too).
void suppress_for_workspace_path(RuntimeRefreshCoordinator& coordinator,
                                 const std::filesystem::path& workspace_path,
                                 std::span<const RefreshChangeKind> kinds,
                                 std::chrono::steady_clock::duration duration);

}  // namespace keshd::runtime::refresh
