/*
 * Checks how the host's environment is put together from the daemon's variables, the contract's
 * own values and the extras of one spawn, and which value wins when a name comes from two sides.
 * Each host_environment test starts from base_inputs, changes the fields it is about and looks
 * names up with value_of. The result carries the variables and, apart from them, the names of
 * extras that were dropped. An unset variable is told from an empty one throughout.
 */
#include "runtime/pi_rpc/process/host_env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/skill_creation_policy.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

// The smallest input: no context, no tool cache and no extras, so a test adds just what it needs.
// The daemon's PATH differs from path_value, which shows which of the two was taken, and SHARED
// gives the force rule a daemon variable to collide with.
HostEnvInputs base_inputs() {
  return HostEnvInputs{
      .daemon_env = {{"HOME", "/home/u"}, {"PATH", "/usr/bin"}, {"SHARED", "daemon"}},
      .permissions_file = "/k/cache/pi/permissions/0123456789abcdef.json",
      .mcp_config_path = "/k/teams/t/state/workspaces/w/mcp.effective.json",
      .context = std::nullopt,
      .mcp_tool_cache_dir = std::nullopt,
      .path_value = "/k/run/agent-bin:/n/bin:/usr/bin",
      .spawn_env = {},
  };
}

// An absent name gives nullopt and not an empty text, so the tests can insist that a variable is
// missing.
std::optional<std::string> value_of(const EnvVars& vars, const std::string& name) {
  const auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

TEST(HostEnvironment, AlwaysSetsTheRulesPolicyConfigAndPath) {
  const HostEnvironment env = host_environment(base_inputs());
  // The daemon's own variables pass through unless something below replaces them.
  EXPECT_EQ(value_of(env.variables, "HOME"), "/home/u");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_PI_PERMISSIONS_FILE"),
            "/k/cache/pi/permissions/0123456789abcdef.json");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_SKILL_CREATION_POLICY"),
            std::string(workspace::skill_creation_policy::kSkillCreationPolicy));
  EXPECT_EQ(value_of(env.variables, "QUORVAL_MCP_CONFIG_PATH"),
            "/k/teams/t/state/workspaces/w/mcp.effective.json");
  // The prepared path replaces the daemon's /usr/bin; the two are not joined here.
  EXPECT_EQ(value_of(env.variables, "PATH"), "/k/run/agent-bin:/n/bin:/usr/bin");
  // Absent unless given.
  for (const char* name :
       {"QUORVAL_MCP_SERVERS", "QUORVAL_MCP_TOOL_CACHE_DIR", "QUORVAL_RUNTIME_CONTEXT_SOCK",
        "QUORVAL_RUNTIME_CONTEXT_URL", "QUORVAL_RUNTIME_CONTEXT_TOKEN", "QUORVAL_HOST_GENERATION_ID",
        "QUORVAL_AGENT_BACKEND", "QUORVAL_REQUIRE_EXPLICIT_SESSION_ID"}) {
    EXPECT_EQ(value_of(env.variables, name), std::nullopt) << name;
  }
}

TEST(HostEnvironment, ContextVariablesComeOnlyWithAService) {
  HostEnvInputs inputs = base_inputs();
  inputs.spawn_env.mcp_servers = R"({"a":{}})";
  inputs.mcp_tool_cache_dir = "/k/cache/pi/mcp-tools/1.0";
  inputs.context = HostContextVars{.socket_path = "/k/run/runtime-context.sock",
                                   .base_url = "http://127.0.0.1:7777",
                                   .token = "rtctx_0123456789abcdef0123456789abcdef",
                                   .generation_id = "pi-7d0c3c2e-8a8f-4c55-9a53-0f7e0c9b1a11"};
  const HostEnvironment env = host_environment(inputs);
  EXPECT_EQ(value_of(env.variables, "QUORVAL_MCP_SERVERS"), R"({"a":{}})");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_MCP_TOOL_CACHE_DIR"), "/k/cache/pi/mcp-tools/1.0");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_RUNTIME_CONTEXT_SOCK"), "/k/run/runtime-context.sock");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_RUNTIME_CONTEXT_URL"), "http://127.0.0.1:7777");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_RUNTIME_CONTEXT_TOKEN"),
            "rtctx_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_HOST_GENERATION_ID"), "pi-7d0c3c2e-8a8f-4c55-9a53-0f7e0c9b1a11");
  // No input field names this variable or the next one. They were absent with the base inputs and
  // appear here with fixed values.
  EXPECT_EQ(value_of(env.variables, "QUORVAL_AGENT_BACKEND"), "pi");
  EXPECT_EQ(value_of(env.variables, "QUORVAL_REQUIRE_EXPLICIT_SESSION_ID"), "1");

  // The socket is optional even within a context. Without it the variable is left out, not set to
  // an empty text.
  inputs.context->socket_path = std::nullopt;
  EXPECT_EQ(value_of(host_environment(inputs).variables, "QUORVAL_RUNTIME_CONTEXT_SOCK"), std::nullopt);
}

// The daemon's TMPDIR does not exist inside the sandbox: a sandboxed host
// gets the sandbox's own.
TEST(HostEnvironment, ASandboxedHostGetsItsOwnTmpdir) {
  HostEnvInputs inputs = base_inputs();
  inputs.daemon_env["TMPDIR"] = "/run/user/1000/tmp";
  // With no tmpdir given, the daemon's value passes through.
  EXPECT_EQ(value_of(host_environment(inputs).variables, "TMPDIR"), "/run/user/1000/tmp");
  inputs.tmpdir = "/tmp";
  EXPECT_EQ(value_of(host_environment(inputs).variables, "TMPDIR"), "/tmp");
  // The inputs keep tmpdir from the step before, so this shows that it is set even when there is
  // no daemon value to replace.
  inputs.daemon_env.erase("TMPDIR");
  EXPECT_EQ(value_of(host_environment(inputs).variables, "TMPDIR"), "/tmp");
}

TEST(HostEnvironment, ContextBaseUrl) {
  // Without a configured address the result is still a well-formed URL, with port 0.
  EXPECT_EQ(context_base_url(std::nullopt), "http://127.0.0.1:0");
  EXPECT_EQ(context_base_url("http://127.0.0.1:5/"), "http://127.0.0.1:5");
  // Every trailing slash goes, not just one, so a path starting with a slash can be appended
  // without doubling it.
  EXPECT_EQ(context_base_url("http://127.0.0.1:5///"), "http://127.0.0.1:5");
}

TEST(HostEnvironment, ExtraVariablesFollowTheForceRule) {
  struct Case {
    const char* name;
    bool force;
    std::string variable;
    std::optional<std::string> expected;
  };
  // Without force an extra gives way only to a name the daemon has itself: SHARED stays "daemon",
  // while TEAM_ONLY is new and is taken. PATH is also a daemon name, but the value that stays is
  // the prepared path_value and not the daemon's /usr/bin. With force the extra wins in both
  // situations.
  const std::vector<Case> cases = {
      {"new name, not forced", false, "TEAM_ONLY", "extra"},
      {"new name, forced", true, "TEAM_ONLY", "extra"},
      {"daemon's name, not forced", false, "SHARED", "daemon"},
      {"daemon's name, forced", true, "SHARED", "extra"},
      {"PATH, not forced", false, "PATH", "/k/run/agent-bin:/n/bin:/usr/bin"},
      {"PATH, forced", true, "PATH", "extra"},
      // Not the daemon's own: the contract's value gives way.
      {"contract variable, not forced", false, "QUORVAL_MCP_CONFIG_PATH", "extra"},
  };
  for (const auto& c : cases) {
    HostEnvInputs inputs = base_inputs();
    inputs.spawn_env.force_env_override = c.force;
    inputs.spawn_env.extra = {{c.variable, "extra"}};
    EXPECT_EQ(value_of(host_environment(inputs).variables, c.variable), c.expected) << c.name;
  }
}

TEST(HostEnvironment, HookVariablesNeverComeFromTheExtraEnvironment) {
  // The force rule has no say here: the hook names are dropped with it and without it.
  for (const bool force : {false, true}) {
    HostEnvInputs inputs = base_inputs();
    // The one hook name the daemon sets itself. It tells dropping the extra apart from removing
    // the variable altogether.
    inputs.daemon_env["NODE_OPTIONS"] = "--max-old-space-size=4096";
    inputs.spawn_env.force_env_override = force;
    // The lower-case, dotted node.options is treated as a hook name too, next to the usual
    // spellings. FINE is the control that has to get through.
    inputs.spawn_env.extra = {{"LD_PRELOAD", "/tmp/evil.so"},
                              {"LD_LIBRARY_PATH", "/tmp"},
                              {"DYLD_INSERT_LIBRARIES", "/tmp/evil.dylib"},
                              {"NODE_OPTIONS", "--require /tmp/evil.js"},
                              {"NODE_PATH", "/tmp"},
                              {"node.options", "--require /tmp/evil.js"},
                              {"FINE", "1"}};
    const HostEnvironment env = host_environment(inputs);
    // Compared as an ordered list. The names come sorted by byte value, so LD_LIBRARY_PATH
    // precedes LD_PRELOAD although it was given after it, and the lower-case name is last.
    EXPECT_EQ(env.dropped_hooks,
              (std::vector<std::string>{"DYLD_INSERT_LIBRARIES", "LD_LIBRARY_PATH", "LD_PRELOAD",
                                        "NODE_OPTIONS", "NODE_PATH", "node.options"}))
        << force;
    // NODE_OPTIONS is missing from this list because the daemon's value for it remains.
    for (const char* name :
         {"LD_PRELOAD", "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "NODE_PATH", "node.options"}) {
      EXPECT_EQ(value_of(env.variables, name), std::nullopt) << name << " force=" << force;
    }
    // The daemon's own setting stays as it was.
    EXPECT_EQ(value_of(env.variables, "NODE_OPTIONS"), "--max-old-space-size=4096") << force;
    EXPECT_EQ(value_of(env.variables, "FINE"), "1") << force;
  }
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
