/*
 * Names a team's shared and state paths and brings the shared folders into shape on disk.
 * ensure_initialized creates the global team directory, moves folders of the earlier layout,
 * creates the content root with its prefixes, and last logs what else lies there. The move has to
 * precede the creation, because an existing target blocks it. Finding the default workspace is
 * separate: it loads the daemon config on each call and creates the directory it returns.
 */
#include "config/global_team_store.hpp"

#include <array>
#include <string>

#include "config/daemon_config.hpp"
#include "config/home_tree.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::config::global_team_store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "keshd::config::global_team_store";
// The migration and the creation loop over this list, but warn_on_unexpected_root_entries compares
// with elements 0 and 1 by index, so a new prefix has to be added there too.
constexpr std::array<std::string_view, 2> kSyncPrefixes = {"documents", "knowledge"};

bool is_dir(const Path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The link itself is examined, so a dangling link also counts as existing and the migration does
// not rename over it.
bool entry_exists(const Path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Folders of the earlier layout lay directly in the shared folder; they move
// into the content root, whose manifest paths stay the same.
std::expected<void, std::error_code> migrate_pre_team_sync_layout(const Layout& layout,
                                                                  std::string_view team) {
  const Path shared = layout.team_shared_dir(team);
  const Path root = sync_content_root(layout, team);
  for (const std::string_view prefix : kSyncPrefixes) {
    const Path legacy = shared / prefix;
    const Path target = root / prefix;
    // After a successful move the old folder is gone, which makes later runs skip the prefix here.
    if (!is_dir(legacy)) continue;
    // Without this check, rename would replace an empty target directory and fail on a filled one.
    if (entry_exists(target)) {
      log::warn(
          kLogTarget,
          "both the legacy and the team-sync copy of this directory exist; leaving them alone — the legacy "
          "one is no longer synced",
          {{"team_id", std::string(team)}, {"prefix", std::string(prefix)}});
      continue;
    }
    std::error_code error;
    // rename does not create the parent of its target.
    fs::create_directories(root, error);
    if (error) return std::unexpected(error);
    fs::rename(legacy, target, error);
    // A failure at the second prefix leaves the first one moved; the next run continues with what
    // remains, as each prefix is judged by itself.
    if (error) return std::unexpected(error);
    log::info(kLogTarget, "moved into the team-sync content root; manifest paths are unchanged",
              {{"team_id", std::string(team)}, {"prefix", std::string(prefix)}});
  }
  return {};
}

}  // namespace

Path global_team_dir(const Layout& layout, std::string_view team) {
  return layout.team_shared_dir(team) / "quorval-team";
}

Path sync_content_root(const Layout& layout, std::string_view team) {
  return layout.team_shared_dir(team) / "team-sync";
}

Path global_team_cloud_dir(const Layout& layout, std::string_view team) {
  return layout.team_state_dir(team) / "cloud";
}

Path global_sync_state_path(const Layout& layout, std::string_view team) {
  return layout.team_state_dir(team) / "sync.json";
}

Path resolve_team_dir(const Layout& layout, const Path& dir, std::string_view team) {
  const Path own = dir / "quorval-team";
  return is_dir(own) ? own : global_team_dir(layout, team);
}

std::expected<Path, std::error_code> ensure_initialized(const Layout& layout, std::string_view team) {
  const Path global = global_team_dir(layout, team);
  std::error_code error;
  fs::create_directories(global, error);
  if (error) return std::unexpected(error);
  fs::create_directories(layout.team_shared_dir(team), error);
  if (error) return std::unexpected(error);

  // Had the prefix folders below been created first, the migration would find both copies present
  // and leave the old folders where they are.
  if (auto migrated = migrate_pre_team_sync_layout(layout, team); !migrated)
    return std::unexpected(migrated.error());

  const Path root = sync_content_root(layout, team);
  fs::create_directories(root, error);
  if (error) return std::unexpected(error);
  for (const std::string_view prefix : kSyncPrefixes) {
    fs::create_directories(root / prefix, error);
    if (error) return std::unexpected(error);
  }
  warn_on_unexpected_root_entries(team, root);
  return global;
}

void warn_on_unexpected_root_entries(std::string_view team, const Path& root) {
  std::error_code error;
  // A listing error ends the loop quietly, so a root that cannot be read produces no warning.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = text::path_text(it->path().filename());
    if (name == kSyncPrefixes[0] || name == kSyncPrefixes[1]) continue;
    log::warn(
        kLogTarget,
        "unexpected entry at the sync root; it is not one of the fixed prefixes and will never be synced",
        {{"team_id", std::string(team)}, {"entry", name}});
  }
}

bool is_scaffold_only(const Path& dir) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  // A directory that cannot be opened counts as scaffold, whereas an error met later, once listing
  // has begun, counts as content.
  if (error) return true;
  for (fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) return false;
    std::error_code entry_error;
    if (!it->is_directory(entry_error) || entry_error) return false;
    fs::directory_iterator inner(it->path(), entry_error);
    if (entry_error) return false;
    // The look goes one level deep: an empty "documents" passes, but "documents/a" makes the
    // answer false even when a is empty.
    if (inner != fs::directory_iterator()) return false;
  }
  // A failed increment turns the iterator into the end iterator, so a listing cut short leaves the
  // loop like a finished one and is told apart here.
  return !error;
}

std::optional<Path> onboarded_default_workspace_dir(const Layout& layout) {
  auto config = DaemonConfig::load(layout.daemon_toml());
  if (!config || !config->active_team) return std::nullopt;
  const std::string_view trimmed = text::trim(*config->active_team);
  // This has to come before team_directory_name, which turns a blank id into "_unclaimed" and
  // would yield that team's workspace.
  if (trimmed.empty()) return std::nullopt;
  // A team id that is no plain directory name gives no directory rather than
  // the unclaimed team's.
  auto team = home_tree::team_directory_name(trimmed);
  if (!team) return std::nullopt;

  const Path dir = layout.team_workspace_dir(*team);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    log::warn(kLogTarget, "create default team workspace dir failed",
              {{"dir", dir.string()}, {"error", os_error_text(error)}});
    return std::nullopt;
  }
  return dir;
}

}  // namespace keshd::config::global_team_store
