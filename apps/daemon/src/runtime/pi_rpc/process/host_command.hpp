#pragma once

// The command that runs Node.js for an agent host: node alone, or node
// inside the sandbox when a profile is in use. Both host modes start this
// way and add their own arguments after it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.hpp"
#include "runtime/pi_rpc/process/bwrap_command.hpp"

namespace keshd::runtime::pi_rpc::process {

// INTROSPECT_BIN when the device MCP file has no usable introspection tool:
// a path that cannot exist, so the parameter is always given.
inline constexpr std::string_view kNoIntrospectBin = "/nonexistent/quorval-introspect";

// The sandbox's places for a host, each a real path:
//   node root        the node binary's grandparent (the install above its
//                    bin/), or the node path itself when it has none
//   worktree, session dir as given
//   pi root          <home>/cache/pi
//   tmpdir           the daemon's TMPDIR when set and not empty, else /tmp
//   introspect bin   the program of the device MCP file's
//                    "quorval-introspect" entry (trimmed, not blank), else
//                    kNoIntrospectBin (kept as it is)
//   keshd run        <home>/run
SandboxPlaces sandbox_places(const Layout& layout, const std::filesystem::path& node,
                             const std::filesystem::path& worktree, const std::filesystem::path& session_dir);

// {node} without a profile. With one: the bubblewrap command for
// sandbox_places(...), then node. The profile's rules are not read on
// Linux: any profile, built-in or the user's, gets the built-in profile's
// places (bwrap_command.hpp). The read-only folders below the pi root are
// created first when missing, so that the agent cannot make them itself.
std::vector<std::string> host_base_command(const Layout& layout, const std::filesystem::path& node,
                                           const std::optional<std::filesystem::path>& profile,
                                           const std::filesystem::path& worktree,
                                           const std::filesystem::path& session_dir);

}  // namespace keshd::runtime::pi_rpc::process
