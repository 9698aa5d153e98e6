#pragma once

// Where role and skill editing may write or remove, as canonical paths
// (links resolved). Reading follows the workspace's configuration anywhere;
// writing stays in these places:
//   put_skill     the workspace, or the user's skill roots
//                 (<home>/.agents/skills, <home>/.claude/skills);
//   delete_skill  the workspace's skill roots (.claude/skills,
//                 .agents/skills), the user's skill roots, and the "skills"
//                 folder of every confined role root;
//   put_role, delete_role
//                 the confined role roots: the role roots that resolve
//                 inside the workspace. A root that the workspace's own
//                 roles configuration names elsewhere ("/", "~", "../x") is
//                 read but never written, nor is a meta folder that a link
//                 leads out of the workspace.

#include <filesystem>
#include <optional>
#include <vector>

namespace keshd::workspace::roles_skills {

struct ConfinedRoot {
  std::filesystem::path lexical;    // as role_roots gives it
  std::filesystem::path canonical;  // links resolved
};

std::vector<ConfinedRoot> confined_role_roots(const std::filesystem::path& workspace,
                                              const std::optional<std::filesystem::path>& home);

std::vector<std::filesystem::path> skill_write_roots(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& home);

std::vector<std::filesystem::path> skill_delete_roots(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& home);

}  // namespace keshd::workspace::roles_skills
