#pragma once

// Which workspaces get the team's shared links, and the rules around placing
// and removing them. The links themselves ("team-documents" and
// "team-knowledge" into the team's sync content root) are made by
// workspace/link; this module keeps them out of app workspaces (a workspace
// at or below the apps directory of the active team, or of any team in the
// home's teams/ folder), leaves a workspace alone when the team store cannot
// be set up, and only ever removes an entry that is a symbolic link: a real
// file, FIFO or directory where a link belongs is left in place and never
// followed. Nothing is recorded; every call looks at the file system afresh.
// None of these operations fails: problems are logged and, where an outcome
// is returned, give Fallback.

#include <filesystem>
#include <string_view>

#include "core/layout.hpp"
#include "workspace/link.hpp"

namespace keshd::workspace::team_link {

using link::LinkStatus;

// The workspace's team links for `team_id`: removed from an app workspace
// (Fallback), else placed as ensure_team_link places them.
LinkStatus materialize_team_link(const Layout& layout, std::string_view team_id, std::string_view workspace);

// Places the links of a workspace that is not an app workspace. Fallback and
// nothing touched for a blank team id or workspace, when the team store
// cannot be initialised, or when "team-documents" or "team-knowledge" is an
// entry other than a link or directory (a user's file is never replaced).
LinkStatus ensure_team_link(const Layout& layout, std::string_view team_id, std::string_view workspace);

bool is_app_workspace(const Layout& layout, std::string_view workspace);

// Whether the trimmed path lies at or below the root, compared component by
// component (/a/bc is not below /a/b): both resolved to canonical paths when
// both resolve, else as written. An empty path is below nothing.
bool path_is_under(std::string_view path, const std::filesystem::path& root);

// Removes the trimmed workspace's "quorval-team", "team-knowledge" and
// "team-documents" entries that are symbolic links.
void remove_workspace_team_symlink(std::string_view workspace);
// Removes "team-knowledge", then "team-documents", where they are links.
void remove_workspace_knowledge_symlink(std::string_view workspace);
// Removes `entry` when it is a symbolic link (the link, not its target);
// anything else, or nothing there, is left as it is. `workspace` is for the
// log only.
void remove_link_entry(const std::filesystem::path& entry, std::string_view workspace);

// Removes the team's sync content root when it is a real directory holding
// nothing but empty directories.
void prune_scaffold_team_home(const Layout& layout, std::string_view team_id);

}  // namespace keshd::workspace::team_link
