#pragma once

// The agent skills keshd carries (assets/skills/<name>/SKILL.md), installed
// into the user's skills folder <home>/.agents/skills each time a workspace
// is prepared.
//
// Every skill but one is written once: a SKILL.md already there (whatever
// it holds, a link included) is the user's and is never touched again; a
// deleted one comes back on the next run. "deploy-app" is kept equal to the
// carried text: the marker file ".quorval-managed.sha256" beside its
// SKILL.md holds the SHA-256 (64 lower-case hex digits, no line end) of the
// text keshd wrote last. A copy whose text still matches its marker is
// replaced by a newer carried text; a copy the user changed (or one that is
// no folder, or has no marker) is first moved whole to
// <skills folder's parent>/skill-backups/deploy-app-<uuid>; a copy already
// equal to the carried text only gets its marker. SKILL.md is always written
// before the marker, so an install cut short between the two completes on
// the next run.
//
// Nothing is written outside the skills folder: the folder must resolve to
// a place inside the home folder, every step works relative to that opened
// folder, and a link planted at a skill's folder or file is never followed
// (a written-once skill behind a link is left alone; a managed one behind a
// link is backed up as a link). Files are replaced atomically, with the
// umask's mode. The legacy folders "macos-control" and "windows-control" are
// removed (real folders only; failures ignored).

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/supervisor/skill_io.hpp"

namespace keshd::runtime::supervisor {

struct BuiltinSkill {
  std::string_view folder;
  std::string_view text;
};

inline constexpr std::string_view kManagedSkill = "deploy-app";
inline constexpr std::string_view kManagedMarker = ".quorval-managed.sha256";
inline constexpr std::string_view kSkillBackups = "skill-backups";

// The five carried skills in their order of installation: create-role,
// app-auth, app-actions, deploy-app, open-computer-use.
std::vector<BuiltinSkill> builtin_skills();

// Installs `skills` in order into <home>/.agents/skills (made when missing).
// The first failure ends the run: the skills before it stay installed.
PrepareResult<void> install_builtin_skills(const std::filesystem::path& home,
                                           std::span<const BuiltinSkill> skills);

}  // namespace keshd::runtime::supervisor
