#pragma once

// The command that runs Node.js for an agent host: node alone, or node
// inside the sandbox when a profile is in use. Both host modes start this
// way and add their own arguments after it.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "runtime/pi_rpc/process/bwrap_command.hpp"

namespace keshd::runtime::pi_rpc::process {

// INTROSPECT_BIN when the device MCP file has no usable introspection tool:
// a path that cannot exist, so the parameter is always given.
inline constexpr std::string_view kNoIntrospectBin = "/nonexistent/quorval-introspect";

// What one host start grants besides the fixed places: its worktree and
// session directory, the MCP tool cache folder when it was made (through no
// link), and the agent's configuration folder when one is granted (see
// sandbox_agent_dir).
struct HostGrants {
  std::filesystem::path worktree;
  std::filesystem::path session_dir;
  std::optional<std::filesystem::path> mcp_tool_cache_dir;
  std::optional<std::filesystem::path> agent_dir;
};

// The sandbox's places for a host, each a real path:
//   node root        the node binary's grandparent (the install above its
//                    bin/), or the node path itself when it has none
//   worktree, session dir, MCP tool cache dir as granted
//   pi root          <home>/cache/pi
//   introspect bin   the program of the device MCP file's
//                    "quorval-introspect" entry (trimmed, not blank), else
//                    kNoIntrospectBin (kept as it is)
//   keshd run        <home>/run
//   keshd home       <home>
//   agent dir        as granted
// The profile's TMPDIR is the sandbox's own /tmp (kSandboxTmpdir), never a
// folder of the daemon's.
SandboxPlaces sandbox_places(const Layout& layout, const std::filesystem::path& node,
                             const HostGrants& grants);

// {node} without a profile. With one: the bubblewrap command for
// sandbox_places(...), then node. The profile's rules are not read on
// Linux: any profile, built-in or the user's, gets the built-in profile's
// places (bwrap_command.hpp). A sandbox that is on never falls back to a
// start without it: with no bwrap in the daemon's PATH or the usual tool
// folders this fails with the agent error "pi sandbox unavailable: bwrap
// not found".
std::expected<std::vector<std::string>, KeshError> host_base_command(
    const Layout& layout, const std::filesystem::path& node,
    const std::optional<std::filesystem::path>& profile, const HostGrants& grants);

// The agent's configuration folder as the agent works it out from the
// host's environment: PI_CODING_AGENT_DIR when set and not empty ("~" and a
// leading "~/" stand for HOME; a relative path is taken from the worktree),
// else <HOME>/.pi/agent; none without either.
std::optional<std::filesystem::path> agent_config_dir(const std::map<std::string, std::string>& host_env,
                                                      const std::filesystem::path& worktree);

// The agent's configuration folder made ready to be the sandbox's one
// writable place of the user's home: created owner-only (with its missing
// parents) when missing, and answered as a real path. None, with the
// warning "pi agent dir not granted in the sandbox" (dir, reason), when it
// cannot be made, or when granting it would grant more than the agent's own
// folder: the root, one of `homes` (the user's home as the daemon, the
// account and the host's environment know it) or a folder above one, or
// anything that holds or lies inside the daemon's home.
std::optional<std::filesystem::path> sandbox_agent_dir(const Layout& layout, const std::filesystem::path& dir,
                                                       const std::vector<std::filesystem::path>& homes);

// The user's home as the daemon's HOME and the account database name it
// (each when known), for sandbox_agent_dir.
std::vector<std::filesystem::path> daemon_user_homes();

}  // namespace keshd::runtime::pi_rpc::process
