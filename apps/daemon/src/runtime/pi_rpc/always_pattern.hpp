#pragma once

// Persisting the pattern of an "always" answer into the permission rules
// file of the host's worktree, which the agent extension re-reads before
// every tool call. The rules file refuses patterns that could approve more
// than the command a user saw ("*" alone, blank, shell control operators);
// such a refusal comes back here as a failure like any write error.

#include <expected>
#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::runtime::pi_rpc {

// Appends `pattern` to the rules file of `worktree` in the daemon home
// `home`; the error is the text the failure log shows (it never holds the
// pattern itself).
std::expected<void, std::string> persist_always_pattern(const Layout& home, std::string_view worktree,
                                                        std::string_view pattern);

}  // namespace keshd::runtime::pi_rpc
