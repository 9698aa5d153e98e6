/*
 * Decides whether a workspace gets team links, and clears links away where it should not. Placing
 * runs through a chain of checks (blank input, app workspace, team store setup, foreign entries)
 * before control passes to the link module, and each check that stops it gives Fallback. Removal
 * goes through one helper that unlinks symbolic links only. Paths are compared by component after
 * resolving links where possible.
 */
#include "workspace/team_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/global_team_store.hpp"
#include "config/home_tree.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::workspace::team_link {
namespace {

namespace fs = std::filesystem;
namespace team_store = config::global_team_store;

constexpr std::string_view kLogTarget = "keshd::team_link";

// The entries that receive links; anything but a link or a directory there
// belongs to the user.
constexpr std::array<std::string_view, 2> kLinkEntries = {"team-documents", "team-knowledge"};

enum class EntryKind { Missing, Link, Directory, Other };

// What the entry itself is, never following it (a FIFO is not opened).
EntryKind entry_kind(const fs::path& entry) {
  struct stat info {};
  // Any lstat failure ends up here, not just a missing entry: an entry below an unsearchable
  // folder also counts as Missing.
  if (::lstat(entry.c_str(), &info) != 0) return EntryKind::Missing;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  return EntryKind::Other;
}

// The first link entry of the workspace that holds something of the user's
// that placing a link would delete.
std::optional<fs::path> foreign_entry(const fs::path& workspace) {
  // Tested in array order, so when both entries are foreign the caller logs team-documents.
  for (const std::string_view name : kLinkEntries) {
    const fs::path entry = workspace / name;
    if (entry_kind(entry) == EntryKind::Other) return entry;
  }
  return std::nullopt;
}

// The path's components without empty and "." ones, so a trailing "/" or a
// doubled one does not count.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    // "/a//b/" gives "/", "a" and "b". The leading "/" stays a component, so an absolute path
    // never matches a relative root.
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

bool starts_with(const fs::path& path, const fs::path& root) {
  const auto path_parts = components(path);
  const auto root_parts = components(root);
  // This also keeps path_parts[i] in range in the loop below. Equal paths pass, so a root counts
  // as lying under itself.
  if (root_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (path_parts[i] != root_parts[i]) return false;
  }
  return true;
}

}  // namespace

bool path_is_under(std::string_view path, const fs::path& root) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return false;
  // Two error codes are needed: a successful second call would clear the failure left by the
  // first.
  std::error_code path_error;
  std::error_code root_error;
  const fs::path canonical_path = fs::canonical(fs::path(trimmed), path_error);
  const fs::path canonical_root = fs::canonical(root, root_error);
  // Resolved paths are compared only as a pair. With /link pointing to /real, a resolved /real/x
  // would not match an unresolved /link, so if either side fails both are taken as written.
  if (!path_error && !root_error) return starts_with(canonical_path, canonical_root);
  return starts_with(fs::path(trimmed), root);
}

bool is_app_workspace(const Layout& layout, std::string_view workspace) {
  if (path_is_under(workspace, layout.team_apps_dir(config::home_tree::active_team(layout)))) return true;
  std::error_code ec;
  fs::directory_iterator it(layout.teams_dir(), ec);
  // When the teams folder cannot be listed, the active team's test above is the only one that
  // counts.
  if (ec) return false;
  // increment(ec) reports a failure without throwing and turns the iterator into the end, so a
  // listing error simply ends the search.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (path_is_under(workspace, it->path() / "apps")) return true;
  }
  return false;
}

LinkStatus materialize_team_link(const Layout& layout, std::string_view team_id, std::string_view workspace) {
  // Tested before the team id is looked at, so an app workspace loses its links even when the id
  // is blank; ensure_team_link returns on a blank id before its own test.
  if (is_app_workspace(layout, workspace)) {
    remove_workspace_team_symlink(workspace);
    return LinkStatus::fallback();
  }
  return ensure_team_link(layout, team_id, workspace);
}

LinkStatus ensure_team_link(const Layout& layout, std::string_view team_id, std::string_view workspace) {
  const std::string team{text::trim(team_id)};
  const std::string trimmed{text::trim(workspace)};
  if (team.empty() || trimmed.empty()) return LinkStatus::fallback();
  // Repeated from materialize_team_link because this function can also be called directly.
  if (is_app_workspace(layout, trimmed)) {
    log::debug(kLogTarget, "team link skipped: app workspace (falls back to the global team dir)",
               {{"team_id", team}, {"workspace", trimmed}});
    remove_workspace_team_symlink(trimmed);
    return LinkStatus::fallback();
  }
  // Comes after the app test, so an app workspace does not set up a team store, and before
  // linking, so a failed setup leaves the workspace's entries as they were.
  if (auto initialized = team_store::ensure_initialized(layout, team); !initialized) {
    log::warn(kLogTarget, "global team dir init failed: " + os_error_text(initialized.error()),
              {{"team_id", team}});
    return LinkStatus::fallback();
  }
  const fs::path root{trimmed};
  // Has to run before ensure_workspace_link, which is where a link would take the entry's place.
  if (auto entry = foreign_entry(root)) {
    log::warn(kLogTarget, "team link skipped: entry is not a link and is left in place",
              {{"team_id", team}, {"workspace", trimmed}, {"entry", text::path_text(*entry)}});
    return LinkStatus::fallback();
  }
  const LinkStatus status = link::ensure_workspace_link(layout, root, team);
  // The effective folder is resolved after linking, so the log shows the outcome rather than the
  // state before.
  log::info(kLogTarget, "team link: " + status.debug_string(),
            {{"team_id", team},
             {"workspace", trimmed},
             {"effective", text::path_text(team_store::resolve_team_dir(layout, root, team))}});
  return status;
}

void remove_link_entry(const fs::path& entry, std::string_view workspace) {
  if (entry_kind(entry) != EntryKind::Link) return;
  if (::unlink(entry.c_str()) == 0) return;
  // errno is captured at once, before another call can overwrite it. The failure is only logged,
  // so cleanup of the other entries goes on.
  const std::error_code error(errno, std::system_category());
  log::debug(kLogTarget, "team link cleanup skipped: " + os_error_text(error),
             {{"workspace", std::string(workspace)}, {"entry", text::path_text(entry)}});
}

void remove_workspace_team_symlink(std::string_view workspace) {
  const std::string_view trimmed = text::trim(workspace);
  if (trimmed.empty()) return;  // "" / "quorval-team" would name the working directory's entry
  remove_link_entry(fs::path(trimmed) / "quorval-team", trimmed);
  // The other two names are left to the function that can also be called alone; it trims again,
  // which changes nothing here.
  remove_workspace_knowledge_symlink(trimmed);
}

void remove_workspace_knowledge_symlink(std::string_view workspace) {
  const std::string_view trimmed = text::trim(workspace);
  // Needed here too, since a blank workspace would make the entries relative to the working
  // directory.
  if (trimmed.empty()) return;
  const fs::path root{trimmed};
  remove_link_entry(root / "team-knowledge", trimmed);
  remove_link_entry(root / "team-documents", trimmed);
}

void prune_scaffold_team_home(const Layout& layout, std::string_view team_id) {
  const fs::path root = team_store::sync_content_root(layout, team_id);
  // A root that cannot be listed counts as scaffold; only a real directory is
  // ever removed, so a file or link in its place stays.
  if (entry_kind(root) != EntryKind::Directory || !team_store::is_scaffold_only(root)) return;
  std::error_code error;
  // Links inside the tree are removed, not followed. The error code overload keeps a failure from
  // throwing, though part of the tree may already be gone by then.
  fs::remove_all(root, error);
  if (error) {
    log::debug(kLogTarget, "prune scaffold team home failed: " + os_error_text(error),
               {{"team_id", std::string(team_id)}, {"path", text::path_text(root)}});
  }
}

}  // namespace keshd::workspace::team_link
