#pragma once

// The files a host start needs, in the daemon's cache and the team state:
//   <active team state>/pi-sessions/<worktree hash>/   the agent's session files
//   <pi dir>/extensions/quorval.ts                     the agent extension (beside
//                                                      <pi dir>/node_modules, where
//                                                      it finds the MCP SDK)
//   <pi dir>/host/host.mjs                             the host script (Host mode)
//   <pi dir>/permissions/<worktree hash>.json          the rules file, made when absent
//   <pi dir>/mcp-tools/<daemon version>/               the extension's MCP tool cache
// The carried texts are rewritten only when they differ. The MCP tool cache
// folder is made one component at a time and never through a link (the
// sandbox binds it writable, and agents could once write all of the pi
// dir): a link there leaves the host without the cache.

#include <expected>
#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc::process {

struct HostFiles {
  std::filesystem::path session_dir;
  std::filesystem::path extension;
  // Host mode only.
  std::optional<std::filesystem::path> host_script;
  // Named to the host even when it could not be made.
  std::filesystem::path permissions_file;
  std::optional<std::filesystem::path> mcp_tool_cache_dir;
};

// <active team state dir>/pi-sessions/<worktree_hash(worktree)>
std::filesystem::path session_dir_for(const Layout& layout, const std::filesystem::path& worktree);
// <pi dir>/mcp-tools/<daemon version>
std::filesystem::path mcp_tool_cache_path(const Layout& layout);

// Fails only for the extension ("pi extension materialize failed: ...") and
// the host script ("pi host script materialize: ..."); the rest is logged.
std::expected<HostFiles, KeshError> prepare_host_files(const Layout& layout,
                                                       const std::filesystem::path& worktree,
                                                       PiSessionMode mode);

// The tool cache folder, made when missing; none (logged) when it cannot be.
std::optional<std::filesystem::path> prepare_mcp_tool_cache_dir(const Layout& layout);

}  // namespace keshd::runtime::pi_rpc::process
