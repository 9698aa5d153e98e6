#pragma once

// Where a worktree's agent session files live, and whether a session file
// named from outside (a stored binding, cloud metadata) is one of them.
//
// A resume or fork path arrives as text that others stored; opening it would
// let the agent read and append to whatever file it names. It is accepted
// only when, with links and ".." resolved (as far as the path exists), it
// lies strictly inside the worktree's session directory.

#include <filesystem>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::runtime::pi_rpc {

// <active team state dir>/pi-sessions: every worktree's session folder lies
// below it.
std::filesystem::path sessions_root(const Layout& layout);

// <active team state dir>/pi-sessions/<worktree hash of the canonical worktree>.
std::filesystem::path session_dir_for(const Layout& layout, std::string_view canonical_worktree);

// True when `path` resolves to an entry below `session_dir` (not the
// directory itself).
bool lies_inside_session_dir(const std::filesystem::path& session_dir, const std::filesystem::path& path);

}  // namespace keshd::runtime::pi_rpc
