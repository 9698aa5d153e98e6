/*
 * Runs the preparation steps of one workspace in a fixed order, each working from what is on disk.
 * Trouble with the team links or the policy file is only logged, while a missing home, a failed
 * skill install or a failed bridge ends the run with an error. For the links, team_links first
 * follows what the workspace already points to, and turns to active_team_links when that gives no
 * linked knowledge folder.
 */
#include "runtime/supervisor/prepare_workspace.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>

#include "config/global_team_store.hpp"
#include "config/home_tree.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "quorval/types/text.hpp"
#include "runtime/device_mcp_layer.hpp"
#include "runtime/skills_bridge/claude_team_skills.hpp"
#include "runtime/supervisor/builtin_skills.hpp"
#include "workspace/link.hpp"
#include "workspace/skill_creation_policy.hpp"
#include "workspace/team_link.hpp"
#include "workspace/user_home.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
namespace link = workspace::link;

constexpr std::string_view kLogTarget = "keshd::runtime::supervisor";
constexpr std::string_view kSyncRootName = "team-sync";

// The folder holding a link's target; none when `link` is no link or its
// target is empty or the root alone.
std::optional<fs::path> link_target_parent(const fs::path& link) {
  // Reads the link's stored text without following it, so the target need not exist. A target
  // /h/teams/t1/team-sync/knowledge gives /h/teams/t1/team-sync.
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error || target.empty() || target == target.root_path()) return std::nullopt;
  return target.parent_path();
}

// Where an existing team link of the workspace says the team's sync root is.
std::optional<fs::path> existing_sync_root(const fs::path& workspace) {
  // The first link with a usable target decides, so team-knowledge outranks team-documents when
  // they disagree.
  for (std::string_view name : {"team-knowledge", "team-documents"}) {
    if (auto parent = link_target_parent(workspace / name)) return parent;
  }
  // This link's target is taken as a neighbour of the sync root: /h/teams/t1/x gives
  // /h/teams/t1/team-sync.
  if (auto parent = link_target_parent(workspace / "quorval-team")) return *parent / kSyncRootName;
  return std::nullopt;
}

// Component by component, as written: /a/bc is not under /a/b.
bool lies_under(const fs::path& path, const fs::path& root) {
  // mismatch stops at the first difference or at the end of the shorter path, so reaching root's
  // end means all its components matched. A path equal to root counts as under it.
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

link::LinkStatus active_team_links(const Layout& layout, const fs::path& workspace) {
  const std::string team = config::home_tree::active_team(layout);
  const fs::path knowledge = config::global_team_store::sync_content_root(layout, team) / "knowledge";
  const std::string path = workspace.string();
  // The UTF-8 test comes first, so is_app_workspace is not asked about a path that fails it; such
  // a workspace counts as no app workspace.
  const bool app_workspace =
      quorval::types::text::is_valid_utf8(path) && workspace::team_link::is_app_workspace(layout, path);
  std::error_code error;
  if (app_workspace || team == config::home_tree::kUnclaimedTeam || !fs::is_directory(knowledge, error))
    return link::LinkStatus::fallback();
  // The result of the documents link is dropped; the returned status speaks for the knowledge link
  // alone.
  link::ensure_team_documents_link(layout, workspace, team);
  return link::ensure_team_knowledge_link(layout, workspace, team);
}

link::LinkStatus team_links(const Layout& layout, const fs::path& workspace) {
  if (std::optional<fs::path> root = existing_sync_root(workspace)) {
    // Both tests must hold: with teams under /h/teams, /h/teams/t1/team-sync passes, while
    // /h/teams/t1/other is logged and control goes on to the active team.
    if (lies_under(*root, layout.teams_dir()) && root->filename() == kSyncRootName) {
      link::ensure_link_to(workspace / "team-documents", *root / "documents");
      link::LinkStatus status = link::ensure_link_to(workspace / "team-knowledge", *root / "knowledge");
      // The old link goes only once the knowledge link stands, because it may be the sole record
      // of which team the workspace belongs to. A real folder of that name is kept.
      if (status.is_linked()) {
        const fs::path old_link = workspace / "quorval-team";
        std::error_code ignored;
        if (link::is_symlink(old_link)) fs::remove(old_link, ignored);
        return status;
      }
    } else {
      log::warn(kLogTarget, "team links skipped: existing link points outside the teams sync root",
                {{"workspace", text::path_text(workspace)}, {"target", text::path_text(*root)}});
    }
  }
  return active_team_links(layout, workspace);
}

}  // namespace

PrepareResult<void> prepare_workspace(const Layout& layout, const fs::path& workspace) {
  std::error_code error;
  if (!fs::is_directory(workspace, error))
    return std::unexpected(WorkspaceControlError::workspace_not_found(text::path_text(workspace)));

  const link::LinkStatus status = team_links(layout, workspace);
  log::debug(kLogTarget, "workspace team-knowledge link: " + status.debug_string(),
             {{"workspace", text::path_text(workspace)}});

  if (auto policy = workspace::skill_creation_policy::materialize_policy_file(workspace); !policy) {
    log::warn(kLogTarget, "writing skill creation policy file failed; continuing",
              {{"workspace", text::path_text(workspace)}, {"error", policy.error().message}});
  }

  ensure_device_mcp_layer(layout);

  // The home is looked up only now, so the workspace links, policy file and device layer have
  // already been dealt with when its absence is reported.
  const std::optional<fs::path> home = workspace::user_home();
  if (!home) return std::unexpected(skill_io("home directory not found"));
  const std::vector<BuiltinSkill> skills = builtin_skills();
  if (auto installed = install_builtin_skills(*home, skills); !installed) return installed;

  if (auto bridged = skills_bridge::ensure_claude_team_skills(workspace); !bridged) return bridged;

  log::info(kLogTarget, "workspace runtime prepared", {{"workspace", text::path_text(workspace)}});
  return {};
}

}  // namespace keshd::runtime::supervisor
