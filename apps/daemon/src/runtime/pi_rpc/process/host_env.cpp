/*
 * Assembles the variables an agent host starts with by laying settings over a copy of the daemon's
 * environment, all in one map. In host_environment each assignment replaces an earlier value of
 * the same name, so the order of the statements is the precedence. current_environment and
 * context_base_url produce values in the form its inputs expect.
 */
#include "runtime/pi_rpc/process/host_env.hpp"

#include "runtime/env_assembly/hook_variables.hpp"
#include "workspace/skill_creation_policy.hpp"

extern char** environ;

namespace keshd::runtime::pi_rpc::process {

HostEnvironment host_environment(const HostEnvInputs& inputs) {
  HostEnvironment out;
  EnvVars& vars = out.variables;
  vars = inputs.daemon_env;
  vars["QUORVAL_PI_PERMISSIONS_FILE"] = inputs.permissions_file.native();
  vars["QUORVAL_SKILL_CREATION_POLICY"] = std::string(workspace::skill_creation_policy::kSkillCreationPolicy);
  if (inputs.spawn_env.mcp_servers) vars["QUORVAL_MCP_SERVERS"] = *inputs.spawn_env.mcp_servers;
  vars["QUORVAL_MCP_CONFIG_PATH"] = inputs.mcp_config_path.native();
  if (const auto& context = inputs.context) {
    if (context->socket_path) vars["QUORVAL_RUNTIME_CONTEXT_SOCK"] = *context->socket_path;
    vars["QUORVAL_RUNTIME_CONTEXT_URL"] = context->base_url;
    vars["QUORVAL_RUNTIME_CONTEXT_TOKEN"] = context->token;
    vars["QUORVAL_HOST_GENERATION_ID"] = context->generation_id;
    vars["QUORVAL_AGENT_BACKEND"] = "pi";
    vars["QUORVAL_REQUIRE_EXPLICIT_SESSION_ID"] = "1";
  }
  if (inputs.mcp_tool_cache_dir) vars["QUORVAL_MCP_TOOL_CACHE_DIR"] = inputs.mcp_tool_cache_dir->native();
  vars["PATH"] = inputs.path_value;
  if (inputs.tmpdir) vars["TMPDIR"] = inputs.tmpdir->native();

  for (const auto& [name, value] : inputs.spawn_env.extra) {
    // Team and cloud variables arrive here too: none of them may decide
    // what code the loader or Node.js pulls into the host.
    if (env_assembly::is_hook_variable(name)) {
      out.dropped_hooks.push_back(name);
      continue;
    }
    // Compared with the daemon's own environment, not with the map so far: an unforced TMPDIR
    // replaces the one set above when the daemon had none.
    if (inputs.spawn_env.force_env_override || !inputs.daemon_env.contains(name)) vars[name] = value;
  }
  return out;
}

EnvVars current_environment() {
  EnvVars vars;
  // environ itself can be null, after clearenv() for one, hence the test before the dereference.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    // Only the first "=" splits: "A=b=c" gives A the value "b=c". Of two entries with one name,
    // emplace keeps the first.
    vars.emplace(std::string(item.substr(0, equals)), std::string(item.substr(equals + 1)));
  }
  return vars;
}

std::string context_base_url(const std::optional<std::string>& base_url) {
  if (!base_url) return "http://127.0.0.1:0";
  std::string url = *base_url;
  // The emptiness test guards back(): a URL of slashes alone shrinks to nothing.
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

}  // namespace keshd::runtime::pi_rpc::process
