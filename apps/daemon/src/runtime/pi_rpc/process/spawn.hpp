#pragma once

// Starting one agent host for a host key: the carried texts written to the
// daemon's cache (only when they differ), the session directory and the
// worktree's permission rules file, the command line of the mode (inside
// the sandbox when one is configured), the host's environment
// (host_env.hpp; TMPDIR is the sandbox's own /tmp when sandboxed), the new
// generation registered with the runtime context service, and the host's
// pipes handed to its client, its standard-error tail and its output
// reader.
//
// Failures, each an agent error; nothing is left running:
//   "pi extension materialize failed: {error}"    the permission gate cannot be written:
//                                                 no host runs without it
//   "pi host script materialize: {error}"         Host mode
//   "pi sandbox unavailable: {reason}"            the sandbox is on but cannot
//                                                 be set up (sandbox_profile.hpp,
//                                                 host_command.hpp): a host never
//                                                 starts unsandboxed instead
//   "pi worktree does not exist on this machine: {worktree}"
//   "agent_binary_missing(pi): managed Node.js ({node}) not found; run `keshd install-pi`"
//   "spawn pi ({node}): {error}"
//   "pi stdin unavailable", "pi stdout unavailable"
// The worktree and node are looked at before the start, so the sandbox's
// own exit never hides which of them is missing. The session directory,
// permission file, MCP tool cache folder and start time only log when they
// fail; the host starts without them.

#include <expected>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::context {
class RuntimeContextService;
}

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::process {

struct SpawnRequest {
  PoolKey key;
  SpawnEnv env;
  Launch launch;
  std::string fingerprint;
  std::string launch_summary;
  // None: the host gets no runtime-context variables.
  std::shared_ptr<context::RuntimeContextService> service;
};

// `shared` gives the executor of the host's tasks, and its output reader
// hands the host's records to it while it lives.
std::expected<std::shared_ptr<PiProcess>, KeshError> spawn(const Layout& layout, Shared& shared,
                                                           const SpawnRequest& request);

}  // namespace keshd::runtime::pi_rpc::process
