#pragma once

// What identifies an agent host and what it is started with.
//
// PoolKey: at most one live host per key. Hosts are shared by every session
// with the same environment fingerprint, in the same (canonical) worktree,
// in the same isolation domain; all three compare byte for byte.
// SpawnEnv: what a caller wants the key's host started with.
// Launch: the Node.js binary, the agent package root and the launch mode,
// worked out afresh before every decision.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/execution_context.hpp"

namespace keshd::runtime::pi_rpc::process {

struct PoolKey {
  std::string env_fingerprint;
  std::string worktree;
  IsolationDomainKey domain;

  auto operator<=>(const PoolKey&) const = default;
  bool operator==(const PoolKey&) const = default;
};

struct SpawnEnv {
  // The effective MCP servers map as JSON text.
  std::optional<std::string> mcp_servers;
  std::map<std::string, std::string, std::less<>> extra;
  // The extra environment wins over the daemon's own variables of the same name.
  bool force_env_override = false;

  bool operator==(const SpawnEnv&) const = default;
};

// Host: the multi-session host script; LegacyRpc: the agent's own
// single-session RPC mode.
enum class PiSessionMode { Host = 0, LegacyRpc = 1 };

// "Host" / "LegacyRpc".
constexpr std::string_view mode_text(PiSessionMode mode) {
  return mode == PiSessionMode::Host ? "Host" : "LegacyRpc";
}

struct Launch {
  std::filesystem::path node;
  std::filesystem::path package_root;
  PiSessionMode mode = PiSessionMode::Host;
};

}  // namespace keshd::runtime::pi_rpc::process
