#pragma once

// The environment of an agent host, set in this order (a later setting wins
// on an equal name):
//   the daemon's own environment              always
//   QUORVAL_PI_PERMISSIONS_FILE               always
//   QUORVAL_SKILL_CREATION_POLICY             always
//   QUORVAL_MCP_SERVERS                       when the SpawnEnv has the text
//   QUORVAL_MCP_CONFIG_PATH                   always
//   QUORVAL_RUNTIME_CONTEXT_SOCK              with a context service that has a socket path
//   QUORVAL_RUNTIME_CONTEXT_URL, _TOKEN,
//   QUORVAL_HOST_GENERATION_ID,
//   QUORVAL_AGENT_BACKEND=pi,
//   QUORVAL_REQUIRE_EXPLICIT_SESSION_ID=1     with a context service
//   QUORVAL_MCP_TOOL_CACHE_DIR                when the folder is there
//   PATH                                      always
//   TMPDIR                                    when the host runs sandboxed:
//                                             the sandbox's private /tmp, so
//                                             that no inherited TMPDIR points
//                                             at a folder the sandbox lacks
//   the SpawnEnv's extra variables            forced: all; else only names the
//                                             daemon's own environment lacks
// An extra variable that would set a loader or interpreter hook
// (LD_PRELOAD, NODE_OPTIONS, ...; env_assembly/hook_variables.hpp) is never
// set, forced or not: its name is reported back, its value goes nowhere.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc::process {

using EnvVars = std::map<std::string, std::string>;

// What a host learns of the runtime context service.
struct HostContextVars {
  // Set only when the service has one that is not blank.
  std::optional<std::string> socket_path;
  // Without trailing "/"; "http://127.0.0.1:0" when the service has none.
  std::string base_url;
  std::string token;
  std::string generation_id;
};

struct HostEnvInputs {
  EnvVars daemon_env;
  std::filesystem::path permissions_file;
  std::filesystem::path mcp_config_path;
  std::optional<HostContextVars> context;
  std::optional<std::filesystem::path> mcp_tool_cache_dir;
  std::string path_value;
  SpawnEnv spawn_env;
  // Set when the host runs sandboxed.
  std::optional<std::filesystem::path> tmpdir;
};

struct HostEnvironment {
  EnvVars variables;
  // Extra variables left out as hooks, by name.
  std::vector<std::string> dropped_hooks;
};

HostEnvironment host_environment(const HostEnvInputs& inputs);

// The process's own environment (entries without a name are left out).
EnvVars current_environment();

// "http://127.0.0.1:0" for none; otherwise the URL without trailing "/".
std::string context_base_url(const std::optional<std::string>& base_url);

}  // namespace keshd::runtime::pi_rpc::process
