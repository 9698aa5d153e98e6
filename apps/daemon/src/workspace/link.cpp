/*
 * Places the team's folder links by looking at what is on disk, clearing what is in the way and
 * creating the symbolic link anew. ensure_workspace_link drives the sequence: it initializes the
 * team's global folder, rules out a workspace that would link into itself, drops the old link,
 * then places the documents link and the knowledge link. Failures are logged and turned into
 * Fallback rather than returned as errors, and no state is kept between calls.
 */
#include "workspace/link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/global_team_store.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "workspace/path_rules.hpp"

namespace keshd::workspace::link {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "keshd::config::workspace_link";

std::string error_text(const std::error_code& error) {
  return os_error_text(error);
}

// The link already points at `target` and reaches an existing directory.
bool link_in_place(const fs::path& link, const fs::path& target) {
  // The error_code overloads keep file system failures from throwing; an unreadable link counts as
  // not in place.
  std::error_code error;
  const fs::path stored = fs::read_symlink(link, error);
  if (error || !keshd::workspace::path_rules::equal(stored, target)) return false;
  // is_directory follows the link, so a link with the right text whose target is missing gives
  // false and is created again.
  return fs::is_directory(link, error);
}

LinkStatus create_link(const fs::path& link, const fs::path& target) {
  if (::symlink(target.c_str(), link.c_str()) == 0) return LinkStatus::linked(false);
  const std::error_code error(errno, std::system_category());
  log::warn(kLogTarget,
            "symlink " + link.string() + " -> " + target.string() + " failed: " + error_text(error));
  return LinkStatus::fallback();
}

}  // namespace

std::string LinkStatus::debug_string() const {
  if (!linked_) return "Fallback";
  return flag_ ? "Linked(true)" : "Linked(false)";
}

bool is_symlink(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

LinkStatus ensure_link_to(const fs::path& link, const fs::path& target) {
  struct stat info {};
  // lstat sees the link itself; with stat a dangling link would look absent, stay in place and
  // make symlink fail with EEXIST.
  if (::lstat(link.c_str(), &info) == 0) {
    // A real directory may hold the user's own files, so it is kept and no link is made.
    if (S_ISDIR(info.st_mode)) return LinkStatus::fallback();
    if (S_ISLNK(info.st_mode) && link_in_place(link, target)) return LinkStatus::linked(false);
    ::unlink(link.c_str());  // a wrong link or a file; a failure shows at the creation below
  }
  return create_link(link, target);
}

void ensure_team_documents_link(const Layout& layout, const fs::path& workspace, std::string_view team) {
  if (auto initialized = config::global_team_store::ensure_initialized(layout, team); !initialized) {
    log::warn(kLogTarget, "ensure_initialized for team-documents failed: " + error_text(initialized.error()),
              {{"team_id", std::string(team)}});
    return;
  }
  // The status is dropped here: a documents link that fails does not show in what
  // ensure_workspace_link returns.
  ensure_link_to(workspace / "team-documents",
                 config::global_team_store::sync_content_root(layout, team) / "documents");
}

LinkStatus ensure_team_knowledge_link(const Layout& layout, const fs::path& workspace,
                                      std::string_view team) {
  if (auto initialized = config::global_team_store::ensure_initialized(layout, team); !initialized) {
    log::warn(kLogTarget, "ensure_initialized for team-knowledge failed: " + error_text(initialized.error()),
              {{"team_id", std::string(team)}});
    return LinkStatus::fallback();
  }
  return ensure_link_to(workspace / "team-knowledge",
                        config::global_team_store::sync_content_root(layout, team) / "knowledge");
}

// The helpers called at the end initialize the team folder again because they can also be called
// alone; here the resulting path is needed for the comparison below.
LinkStatus ensure_workspace_link(const Layout& layout, const fs::path& workspace, std::string_view team) {
  auto global = config::global_team_store::ensure_initialized(layout, team);
  if (!global) {
    log::warn(kLogTarget, "global team dir init failed: " + error_text(global.error()),
              {{"team_id", std::string(team)}});
    return LinkStatus::fallback();
  }

  const fs::path old_link = workspace / "quorval-team";
  if (keshd::workspace::path_rules::equal(old_link, *global)) {
    // The workspace is the team's own shared folder: links there would loop.
    if (keshd::workspace::link::is_symlink(old_link)) ::unlink(old_link.c_str());
    log::warn(kLogTarget, "skipping team links: workspace path is the team's own shared dir",
              {{"team_id", std::string(team)}, {"workspace", workspace.string()}});
    return LinkStatus::fallback();
  }

  // Failing to remove the old link is only logged, and the two folder links are still placed.
  if (keshd::workspace::link::is_symlink(old_link) && ::unlink(old_link.c_str()) != 0) {
    const std::error_code error(errno, std::system_category());
    log::debug(kLogTarget, "stale quorval-team link not removed: " + error_text(error),
               {{"workspace", workspace.string()}});
  }

  ensure_team_documents_link(layout, workspace, team);
  return ensure_team_knowledge_link(layout, workspace, team);
}

}  // namespace keshd::workspace::link
