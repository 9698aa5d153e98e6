#pragma once

// The team's skills for Claude-compatible agents, which look for skills only
// in the workspace's own ".claude/skills" folder. Every skill folder of the
// team skill root (<home>/.agents/skills: a folder holding a regular
// SKILL.md, links followed) gets a link of the same name there, whose target
// is that folder's absolute path; links into the root whose skill is gone
// are removed. Anything else in the workspace's folder (a real folder, a
// file, the user's own link elsewhere) is the user's and is never changed:
// that skill then simply has no link. A root that is, or lies inside, the
// workspace's folder is skipped, so nothing is linked onto itself.
//
// Synchronous file work; no lock. Failures are the Io kind of
// WorkspaceControlError with the system's text.

#include <expected>
#include <filesystem>

#include "workspace/control/error.hpp"

namespace keshd::runtime::skills_bridge {

std::expected<void, workspace::control::WorkspaceControlError> ensure_claude_team_skills(
    const std::filesystem::path& workspace);

// The path with "." and ".." resolved by text alone ("/a/./b/../c" is
// "/a/c", "../x" is "x", "/.." is "/").
std::filesystem::path normalize_lexical(const std::filesystem::path& path);

}  // namespace keshd::runtime::skills_bridge
