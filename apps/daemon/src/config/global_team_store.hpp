#pragma once

// The team's shared folder on this machine (teams/TEAM/shared) and its two
// fixed directories: the global team directory "quorval-team", and the sync
// content root "team-sync", whose "documents" and "knowledge" folders are
// what the team knowledge sync exchanges with the cloud. Also names the
// team's cloud cache and sync state file, and finds the default workspace
// directory of an onboarded team.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/layout.hpp"

namespace keshd::config::global_team_store {

using Path = std::filesystem::path;

Path global_team_dir(const Layout& layout, std::string_view team);
Path sync_content_root(const Layout& layout, std::string_view team);
Path global_team_cloud_dir(const Layout& layout, std::string_view team);
Path global_sync_state_path(const Layout& layout, std::string_view team);

// `dir`'s own "quorval-team" entry when that is a directory (links
// followed), else the team's global team directory.
Path resolve_team_dir(const Layout& layout, const Path& dir, std::string_view team);

// Creates the global team directory and the sync content root with its two
// folders, first moving folders of the earlier layout (documents and
// knowledge directly in the shared folder) into the content root. Returns
// the global team directory.
std::expected<Path, std::error_code> ensure_initialized(const Layout& layout, std::string_view team);

// True when `dir` holds nothing but empty directories (or cannot be listed).
bool is_scaffold_only(const Path& dir);

// The active team's default workspace directory, created; none before a team
// is claimed or when it cannot be created.
std::optional<Path> onboarded_default_workspace_dir(const Layout& layout);

// Warns about every entry at the content root that is not a fixed prefix.
void warn_on_unexpected_root_entries(std::string_view team, const Path& root);

}  // namespace keshd::config::global_team_store
