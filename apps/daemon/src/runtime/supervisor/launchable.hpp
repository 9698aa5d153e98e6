#pragma once

// Whether an agent type's command can be launched on this machine, for the
// runtime state and model catalog answers and the provider-login forwarder.
//
//   pi:      the pinned coding agent package is installed and the Node.js
//            program hosts run with exists;
//   others:  the command is an absolute path that exists, or a login shell
//            (`sh -lc "command -v <command>"`, so the user's PATH applies)
//            finds it. The command is put into the shell text single-quoted
//            (shell_quote), so it can only ever be looked up, never run.
//
// Blocks while the login shell runs, at most platform::kLoginShellProbeLimit
// (a shell still busy then finds nothing).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/layout.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "runtime/launch_config.hpp"

namespace keshd::runtime::supervisor {

bool backend_launchable(const Layout& layout, kesh::AgentType agent_type, const AgentLaunchConfig& config);

// The path when it names an existing regular file (links followed).
std::optional<std::filesystem::path> resolve_executable(std::filesystem::path path);

// The text unchanged when every character is an ASCII letter or digit or
// one of / . _ - : ; otherwise in single quotes, each ' inside written '\''.
// Empty stays empty.
std::string shell_quote(std::string_view text);

}  // namespace keshd::runtime::supervisor
