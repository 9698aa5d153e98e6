#pragma once

// Getting a workspace ready before agents run in it, and again whenever the
// supervisor reloads it or applies a pending refresh. Idempotent and cheap
// when nothing changed; synchronous (file work on the caller's thread); takes
// no lock, so overlapping runs are tolerated step by step.
//
// In order:
//   1. the workspace must be an existing folder, else WorkspaceNotFound
//      ("workspace not found: <path>") and nothing at all is touched;
//   2. the team's shared folders linked in (never fails): an existing
//      team-knowledge / team-documents / quorval-team link into some team's
//      "team-sync" folder under the home's teams/ keeps pointing there;
//      otherwise the active team's folders, unless the workspace is an app
//      workspace, the team is the placeholder, or its knowledge folder does
//      not exist;
//   3. the skill creation policy file (a failure is a warning);
//   4. the device MCP servers (never fails);
//   5-7. the built-in agent skills in the user's home (builtin_skills.hpp);
//      no home folder: Io "home directory not found";
//   8. the team's skills linked for Claude-compatible agents; its error is
//      returned as is.

#include <filesystem>

#include "core/layout.hpp"
#include "runtime/supervisor/skill_io.hpp"

namespace keshd::runtime::supervisor {

PrepareResult<void> prepare_workspace(const Layout& layout, const std::filesystem::path& workspace);

}  // namespace keshd::runtime::supervisor
