/*
 * Mirrors the team's skill folders into a workspace's .claude/skills as symbolic links. A run
 * creates that folder, collects a map from slug to source out of the roots, makes or replaces a
 * link per slug, and then prunes managed links that are no longer wanted. Ownership is judged by
 * the link's text: a link whose target lies under a root is managed here, and other entries stay
 * as they are. The first link that fails ends the run before pruning, and links made up to then
 * remain.
 */
#include "runtime/skills_bridge/claude_team_skills.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"
#include "quorval/types/text.hpp"
#include "workspace/roles_skills/scan.hpp"

namespace keshd::runtime::skills_bridge {
namespace {

namespace fs = std::filesystem;
using workspace::control::WorkspaceControlError;
using Result = std::expected<void, WorkspaceControlError>;

std::unexpected<WorkspaceControlError> fail(const std::error_code& error) {
  return std::unexpected(WorkspaceControlError::io(os_error_text(error)));
}

// The entry itself is examined, not what it leads to, so a dangling link still counts. A missing
// or unreadable path gives false.
bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

bool same_components(const fs::path& a, const fs::path& b) {
  return std::ranges::equal(a, b);
}

// Whole components are compared, so "/r/skills-old/x" does not lie under "/r/skills", while
// "/r/skills" itself does.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto [root_end, path_end] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// One level of the link resolved by text: a relative target is taken from
// the link's folder.
std::optional<fs::path> resolve_symlink_target_raw(const fs::path& link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  if (target.is_absolute()) return normalize_lexical(target);
  const fs::path parent = link.parent_path();
  // A bare link name has no folder to take a relative target from, so it resolves to none.
  if (parent.empty()) return std::nullopt;
  return normalize_lexical(parent / target);
}

// The target need not exist, because only its text is compared with the roots. Pruning depends on
// this: the link of a deleted skill must still be recognised as managed.
bool is_team_managed_symlink(const fs::path& path, const std::vector<fs::path>& roots) {
  if (!is_link(path)) return false;
  const std::optional<fs::path> target = resolve_symlink_target_raw(path);
  if (!target) return false;
  return std::ranges::any_of(
      roots, [&](const fs::path& root) { return starts_with_components(*target, normalize_lexical(root)); });
}

// The link leads, through its own target, to the expected folder.
bool symlink_points_to(const fs::path& link, const fs::path& expected) {
  const std::optional<fs::path> target = resolve_symlink_target_raw(link);
  if (!target) return false;
  std::error_code error;
  // A dangling link never matches, so link_skill goes on to decide whether it may be replaced.
  if (!fs::exists(*target, error)) return false;
  fs::path resolved = fs::canonical(*target, error);
  if (error) resolved = *target;
  const fs::path wanted = fs::canonical(expected, error);
  if (error) return false;
  return resolved == wanted || same_components(resolved, wanted);
}

// Text is compared first. Resolving on disk needs both paths to exist, so a missing path can match
// by text only.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native() || same_components(a, b)) return true;
  std::error_code error;
  const fs::path real_a = fs::canonical(a, error);
  if (error) return false;
  const fs::path real_b = fs::canonical(b, error);
  if (error) return false;
  return real_a == real_b || same_components(real_a, real_b);
}

// The root is the skills folder itself, or inside it.
bool root_is_inside(const fs::path& root, const fs::path& skills) {
  if (root.native() == skills.native() || same_components(root, skills)) return true;
  std::error_code error;
  const fs::path real_root = fs::canonical(root, error);
  if (error) return false;
  const fs::path real_skills = fs::canonical(skills, error);
  if (error) return false;
  return real_root == real_skills || starts_with_components(real_root, real_skills);
}

bool is_team_skill(const fs::path& source, const std::string& name) {
  std::error_code error;
  return fs::is_directory(source, error) && fs::is_regular_file(source / "SKILL.md", error) &&
         quorval::types::text::is_valid_utf8(name);
}

// slug -> skill folder; the first root holding a slug wins.
std::map<std::string, fs::path> wanted_links(const fs::path& skills, const std::vector<fs::path>& roots) {
  std::map<std::string, fs::path> wanted;
  for (const fs::path& root : roots) {
    if (root_is_inside(root, skills)) continue;
    std::error_code error;
    fs::directory_iterator entries(root, error);
    // A root that cannot be opened adds no skills and does not fail the run.
    if (error) continue;
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      const fs::path source = root / name;
      if (is_team_skill(source, name)) wanted.try_emplace(name, source);
    }
  }
  return wanted;
}

Result link_skill(const fs::path& link, const fs::path& source, const std::vector<fs::path>& roots) {
  // A link that already leads to the source ends here, so a repeated run leaves it untouched.
  if (same_path(link, source) || symlink_points_to(link, source)) return {};
  std::error_code error;
  const fs::file_status status = fs::symlink_status(link, error);
  if (!error && fs::exists(status)) {
    // A real entry, or the user's own link: theirs, left alone.
    if (!fs::is_symlink(status) || !is_team_managed_symlink(link, roots)) return {};
    // The old link must go first, as a symlink cannot be created over an existing name. remove
    // also returns false for an entry that is already gone, so only a set error code counts as
    // failure.
    if (!fs::remove(link, error) && error) return fail(error);
  }
  fs::create_directory_symlink(source, link, error);
  if (error) return fail(error);
  return {};
}

Result prune_stale_team_symlinks(const fs::path& folder, const std::vector<fs::path>& roots,
                                 const std::set<std::string>& keep) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return {};
  // Paths are gathered first and removed after the loop, so the folder does not change while it is
  // being iterated.
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (is_link(entry.path()) && quorval::types::text::is_valid_utf8(name) && !keep.contains(name) &&
        is_team_managed_symlink(entry.path(), roots))
      stale.push_back(entry.path());
  }
  for (const fs::path& path : stale) {
    if (!fs::remove(path, error) && error) return fail(error);
  }
  return {};
}

}  // namespace

// Works on a list of kept components and never reads the disk, so links inside the path are not
// followed. A ".." with nothing left to remove is dropped: "/a/../../b" adds a, removes it,
// ignores the second ".." and yields "/b". Empty components, such as the one after a trailing
// slash, vanish too, which lets the component comparisons match.
fs::path normalize_lexical(const fs::path& path) {
  fs::path out;
  std::vector<fs::path> parts;
  bool rooted = false;
  for (const fs::path& component : path) {
    if (component == "/") {
      rooted = true;
    } else if (component == "." || component.empty()) {
      continue;
    } else if (component == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(component);
    }
  }
  if (rooted) out = "/";
  for (const fs::path& part : parts)
    out /= part;
  return out;
}

std::expected<void, WorkspaceControlError> ensure_claude_team_skills(const fs::path& workspace) {
  const fs::path skills = workspace / ".claude" / "skills";
  std::error_code error;
  fs::create_directories(skills, error);
  if (error) return fail(error);

  const std::vector<fs::path> roots = workspace::roles_skills::team_skill_roots();
  if (roots.empty()) return prune_stale_team_symlinks(skills, roots, {});

  const std::map<std::string, fs::path> wanted = wanted_links(skills, roots);
  std::set<std::string> keep;
  for (const auto& [slug, source] : wanted) {
    // The slug is kept whatever link_skill decides, so pruning spares the entry of every wanted
    // skill.
    keep.insert(slug);
    if (auto linked = link_skill(skills / slug, source, roots); !linked) return linked;
  }
  return prune_stale_team_symlinks(skills, roots, keep);
}

}  // namespace keshd::runtime::skills_bridge
