/*
 * Resolves candidate folders through links and keeps a workspace folder only when its resolved
 * path still lies inside the resolved workspace. The user's skill roots are added without that
 * test, since they belong to the home folder. The delete list builds on the confined role roots
 * and tests each one's skills folder again.
 */
#include "workspace/roles_skills/write_roots.hpp"

#include "workspace/roles_skills/confined_fs.hpp"
#include "workspace/roles_skills/path_guard.hpp"
#include "workspace/roles_skills/role_roots.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> home_skill_roots(const fs::path& home) {
  return confined::canonical_all({home_join(home, ".agents/skills"), home_join(home, ".claude/skills")});
}

}  // namespace

std::vector<ConfinedRoot> confined_role_roots(const fs::path& workspace,
                                              const std::optional<fs::path>& home) {
  std::vector<ConfinedRoot> out;
  const std::optional<fs::path> base = confined::canonical(workspace);
  // With no resolved workspace there is nothing to compare against, so no role root is accepted.
  if (!base) return out;
  for (const fs::path& root : role_roots(workspace, home)) {
    std::optional<fs::path> resolved = confined::canonical(root);
    // The resolved path decides: if /w/meta is a link to /etc, /etc is not within /w and the root
    // is dropped.
    if (resolved && is_within(*base, *resolved)) out.push_back({root, std::move(*resolved)});
  }
  return out;
}

std::vector<fs::path> skill_write_roots(const fs::path& workspace, const fs::path& home) {
  std::vector<fs::path> out = confined::canonical_all({workspace});
  for (fs::path& root : home_skill_roots(home))
    out.push_back(std::move(root));
  return out;
}

std::vector<fs::path> skill_delete_roots(const fs::path& workspace, const fs::path& home) {
  std::vector<fs::path> out;
  const std::optional<fs::path> base = confined::canonical(workspace);
  // An unresolved workspace adds nothing here, but the home roots below are still returned.
  auto add_if_inside = [&](const fs::path& root) {
    std::optional<fs::path> resolved = confined::canonical(root);
    if (base && resolved && is_within(*base, *resolved)) out.push_back(std::move(*resolved));
  };
  add_if_inside(workspace / ".claude/skills");
  add_if_inside(workspace / ".agents/skills");
  for (fs::path& root : home_skill_roots(home))
    out.push_back(std::move(root));
  // A role root's skills folder may itself lead out through a link.
  for (const ConfinedRoot& root : confined_role_roots(workspace, home))
    add_if_inside(root.lexical / "skills");
  return out;
}

}  // namespace keshd::workspace::roles_skills
