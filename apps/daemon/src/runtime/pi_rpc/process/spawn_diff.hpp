#pragma once

// How the pool tells whether a live host still matches what a caller wants.
//
// The spawn fingerprint covers the launch (node, package root, mode), the
// force flag and the extra environment, names and values:
//   node=<node>␟pkg=<package root>␟mode=host|rpc␟force=true|false␟extra=<k=v␞k=v...>
// (␟ U+001F, ␞ U+001E; items sorted). The MCP servers text is not part of it.
// The launch summary is "<node> | <package root> | Host|LegacyRpc".
//
// SpawnDiff names what changed between a live host and a request, without
// values, for the log line that explains a reuse or a respawn:
//   "launch; force_env_override false->true; mcp_servers; added=[A,B];
//    removed=[C]; changed=[D]", or "nothing".

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc::process {

std::string spawn_fingerprint(const Launch& launch, const SpawnEnv& env);
std::string launch_summary(const Launch& launch);

struct SpawnDiff {
  bool launch = false;
  // (old, new) when the flag changed.
  std::optional<std::pair<bool, bool>> force_env_override;
  bool mcp_servers = false;
  // Each sorted ascending.
  std::vector<std::string> added;
  std::vector<std::string> changed;
  std::vector<std::string> removed;

  bool operator==(const SpawnDiff&) const = default;
  std::string text() const;
};

// What differs between a live host (its launch summary and env) and a
// request (its launch summary and env).
SpawnDiff spawn_diff(const std::string& live_summary, const SpawnEnv& live, const std::string& wanted_summary,
                     const SpawnEnv& wanted);

}  // namespace keshd::runtime::pi_rpc::process
