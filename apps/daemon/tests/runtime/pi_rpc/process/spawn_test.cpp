// Host starts through the pool's own launch, with the fake host as the
// agent's single-session entry point: files, command line, environment,
// registration with the runtime context service, the standard-error tail,
// and the failures.

#include "runtime/pi_rpc/process/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include "assets/embedded.hpp"
#include "config/home_tree.hpp"
#include "fakes/fake_pi_host.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/binpath/search.hpp"
#include "quorval/types/version.hpp"
#include "runtime/agent_bin.hpp"
#include "runtime/pi_rpc/effective_mcp.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "runtime/pi_rpc/process/permissions_file.hpp"
#include "runtime/pi_rpc/process/pool_fixture.hpp"
#include "runtime/pi_rpc/process/stderr_tail.hpp"
#include "toolchain/pi_layout.hpp"
#include "workspace/skill_creation_policy.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;
using testing::cmdline_of;
using testing::environ_of;

class Spawn : public testing::PoolFixture {
 protected:
  fs::path pi_dir() const { return toolchain::pi_dir(layout_); }
  fs::path extension() const { return pi_dir() / "extensions" / "quorval.ts"; }
  fs::path host_script() const { return pi_dir() / "host" / "host.mjs"; }

  PiProcessPool::Host started(const PoolKey& k, SpawnEnv env = {}) {
    auto host = pool().ensure_with_env(*shared_, k, std::move(env));
    if (!host) {
      ADD_FAILURE() << host.error().message();
      return nullptr;
    }
    return *host;
  }

  // A host that has answered once: /proc shows the program it runs only
  // once its start is complete.
  PiProcessPool::Host answering(const PoolKey& k, SpawnEnv env = {}) {
    auto host = started(k, std::move(env));
    if (host) ask(host, R"({"type":"ping"})");
    return host;
  }

  // The tail once it ends with `last`; what it holds otherwise.
  std::string tail_ending_with(const PiProcessPool::Host& host, const std::string& last) {
    pump_until([&] { return host->stderr_tail().ends_with(last); });
    return host->stderr_tail();
  }
};

const char* const kContextVariables[] = {
    "QUORVAL_RUNTIME_CONTEXT_SOCK", "QUORVAL_RUNTIME_CONTEXT_URL", "QUORVAL_RUNTIME_CONTEXT_TOKEN",
    "QUORVAL_HOST_GENERATION_ID",   "QUORVAL_AGENT_BACKEND",       "QUORVAL_REQUIRE_EXPLICIT_SESSION_ID"};

TEST_F(Spawn, TheLegacyCommandLineFilesAndWorkingDirectory) {
  auto host = answering(key());
  ASSERT_TRUE(host);
  const fs::path sessions =
      config::home_tree::active_state_dir(layout_) / "pi-sessions" / worktree_hash(worktree_);
  EXPECT_EQ(
      cmdline_of(*host->pid()),
      (std::vector<std::string>{"/usr/bin/node", (fake_package_ / "dist" / "cli.js").string(), "--mode",
                                "rpc", "--session-dir", sessions.string(), "-e", extension().string()}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(*host->pid()) + "/cwd"), worktree_);
  EXPECT_TRUE(fs::is_directory(sessions));
  EXPECT_EQ(test_files::mode_of(sessions), 0700u);
  EXPECT_EQ(read_file(extension()), assets::require("pi/quorval.ts"));
  // The single-session mode needs no host script.
  EXPECT_FALSE(fs::exists(host_script()));
  EXPECT_EQ(read_file(permissions_file_for(layout_, worktree_)),
            "{\n  \"defaultAction\": \"ask\",\n  \"alwaysAllowed\": []\n}");
  EXPECT_EQ(host->launch_summary(), "/usr/bin/node | " + fake_package_.string() + " | LegacyRpc");
}

TEST_F(Spawn, TheEnvironmentContract) {
  auto service = attach_service();
  service->set_base_url("http://127.0.0.1:4321/");
  service->set_socket_path(layout_.runtime_context_socket().string());
  temp_.set_env("SHARED", "daemon");
  SpawnEnv env = env_with({{"SHARED", "extra"},
                           {"TEAM_ONLY", "1"},
                           {"LD_PRELOAD", "/tmp/evil.so"},
                           {"NODE_OPTIONS", "--require /tmp/evil.js"}});
  env.mcp_servers = R"({"s":{"type":"local"}})";

  keshd::testing::LogCapture logs;
  auto host = answering(key(), env);
  ASSERT_TRUE(host);
  const auto vars = environ_of(*host->pid());
  EXPECT_EQ(vars.at("QUORVAL_PI_PERMISSIONS_FILE"), permissions_file_for(layout_, worktree_).string());
  EXPECT_EQ(vars.at("QUORVAL_SKILL_CREATION_POLICY"),
            std::string(workspace::skill_creation_policy::kSkillCreationPolicy));
  EXPECT_EQ(vars.at("QUORVAL_MCP_SERVERS"), R"({"s":{"type":"local"}})");
  EXPECT_EQ(vars.at("QUORVAL_MCP_CONFIG_PATH"), effective_mcp_path(layout_, worktree_).string());
  EXPECT_EQ(vars.at("QUORVAL_RUNTIME_CONTEXT_SOCK"), layout_.runtime_context_socket().string());
  EXPECT_EQ(vars.at("QUORVAL_RUNTIME_CONTEXT_URL"), "http://127.0.0.1:4321");
  EXPECT_EQ(vars.at("QUORVAL_HOST_GENERATION_ID"), host->generation_id());
  EXPECT_TRUE(
      std::regex_match(host->generation_id(),
                       std::regex("pi-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const std::string token = vars.at("QUORVAL_RUNTIME_CONTEXT_TOKEN");
  EXPECT_TRUE(std::regex_match(token, std::regex("rtctx_[0-9a-f]{32}"))) << token;
  EXPECT_TRUE(service->verify_token(token, "pi", host->generation_id()).has_value());
  EXPECT_EQ(vars.at("QUORVAL_AGENT_BACKEND"), "pi");
  EXPECT_EQ(vars.at("QUORVAL_REQUIRE_EXPLICIT_SESSION_ID"), "1");
  const fs::path cache = pi_dir() / "mcp-tools" / std::string(quorval::types::kVersion);
  EXPECT_EQ(vars.at("QUORVAL_MCP_TOOL_CACHE_DIR"), cache.string());
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(vars.at("PATH"),
            agent_bin::with_agent_bin(quorval::binpath::augmented_path_led_by(fs::path("/usr/bin"))));
  // Not forced: the daemon's own value stays; a new name comes in.
  EXPECT_EQ(vars.at("SHARED"), "daemon");
  EXPECT_EQ(vars.at("TEAM_ONLY"), "1");
  EXPECT_FALSE(vars.contains("LD_PRELOAD"));
  EXPECT_FALSE(vars.contains("NODE_OPTIONS"));
  EXPECT_EQ(logs.count("warning pi spawn env hook variables dropped names=LD_PRELOAD,NODE_OPTIONS"), 1)
      << logs.text();
  EXPECT_EQ(logs.text().find("evil"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find(token), std::string::npos) << logs.text();
  EXPECT_EQ(logs.count("info spawning pi child node=/usr/bin/node package_root=" + fake_package_.string() +
                       " mode=LegacyRpc worktree=" + worktree_.string()),
            1)
      << logs.text();
  EXPECT_EQ(logs.count(" sandboxed=false force_env_override=false extra_env_keys=4 team_provider=false "
                       "gateway_token=false"),
            1)
      << logs.text();

  // The generation is known to the service: its worktree and its process.
  EXPECT_EQ(service->worktree_of_generation(host->generation_id()), worktree_.string());
  const auto peer = service->host_for_peer_pid(*host->pid());
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->host_generation_id, host->generation_id());

  // Forced: the extra value wins, PATH included; hooks still never come in.
  SpawnEnv forced = env_with({{"SHARED", "extra"}, {"PATH", "/forced/bin"}, {"LD_PRELOAD", "/tmp/evil.so"}});
  forced.force_env_override = true;
  auto forced_host = answering(key("forced"), forced);
  ASSERT_TRUE(forced_host);
  const auto forced_vars = environ_of(*forced_host->pid());
  EXPECT_EQ(forced_vars.at("SHARED"), "extra");
  EXPECT_EQ(forced_vars.at("PATH"), "/forced/bin");
  EXPECT_FALSE(forced_vars.contains("LD_PRELOAD"));
}

TEST_F(Spawn, WithoutAServiceNoContextVariables) {
  auto host = answering(key());
  ASSERT_TRUE(host);
  const auto vars = environ_of(*host->pid());
  for (const char* name : kContextVariables)
    EXPECT_FALSE(vars.contains(name)) << name;
  EXPECT_TRUE(vars.contains("QUORVAL_PI_PERMISSIONS_FILE"));
  EXPECT_TRUE(vars.contains("QUORVAL_MCP_CONFIG_PATH"));
  EXPECT_TRUE(vars.contains("QUORVAL_SKILL_CREATION_POLICY"));
}

TEST_F(Spawn, TheThirteenthStderrLinePushesOutTheFirst) {
  auto host = started(key());
  ASSERT_TRUE(host);
  std::string lines;
  std::string expected;
  for (int i = 1; i <= 13; ++i) {
    lines += std::string(i > 1 ? "," : "") + "\"line " + std::to_string(i) + "\"";
    if (i >= 2) expected += std::string(i > 2 ? "\n" : "") + "line " + std::to_string(i);
  }
  keshd::testing::LogCapture logs;
  ask(host, R"({"type":"stderr","lines":[)" + lines + "]}");
  EXPECT_EQ(tail_ending_with(host, "line 13"), expected);
  EXPECT_EQ(logs.count("warning line 13"), 1) << logs.text();
}

TEST_F(Spawn, StderrLinesLoseTheSecretsTheHostWasGiven) {
  auto service = attach_service();
  auto host = started(key(), env_with({{"qv_api_key", "sk-team-0123456789"}, {"SHORT", "abc"}}));
  ASSERT_TRUE(host);
  const std::string token = service->issue_generation_token(host->generation_id());
  keshd::testing::LogCapture logs;
  ask(host,
      R"({"type":"stderr","lines":["auth Bearer )" + token +
          R"( failed","key=sk-team-0123456789 abc","learnt ghp_0123456789abcdefghij0123456789abcdef","done"]})");
  const std::string tail = tail_ending_with(host, "done");
  EXPECT_EQ(logs.count("warning auth Bearer *** failed"), 1) << logs.text();
  EXPECT_EQ(logs.count("warning key=*** abc"), 1) << logs.text();
  EXPECT_EQ(logs.text().find(token), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("sk-team-0123456789"), std::string::npos) << logs.text();
  // A token the host was not given but learnt elsewhere is masked by its shape.
  EXPECT_EQ(logs.text().find("ghp_0123456789"), std::string::npos) << logs.text();
  EXPECT_EQ(tail.find("ghp_0123456789"), std::string::npos) << tail;
  EXPECT_EQ(tail.find(token), std::string::npos) << tail;
  EXPECT_EQ(tail.find("sk-team-0123456789"), std::string::npos) << tail;
}

TEST(SecretMaskTest, MasksWholeValuesLongestFirst) {
  SpawnEnv env;
  env.extra = {{"A", "secret-value"}, {"B", "secret-value-longer"}, {"C", "1234567"}};
  const SecretMask mask(env, std::string("rtctx_0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(mask.apply("x secret-value-longer y secret-value z 1234567"), "x *** y *** z 1234567");
  EXPECT_EQ(mask.apply("t=rtctx_0123456789abcdef0123456789abcdef."), "t=***.");
  EXPECT_EQ(mask.apply("nothing here"), "nothing here");
  EXPECT_EQ(SecretMask().apply("secret-value"), "secret-value");
}

TEST_F(Spawn, AMissingNodeOrWorktreeIsNamed) {
  const fs::path missing_node = temp_.home() / "nowhere" / "bin" / "node";
  const fs::path missing_worktree = temp_.home() / "gone";
  const std::string node_message = "agent error: agent_binary_missing(pi): managed Node.js (" +
                                   missing_node.string() + ") not found; run `keshd install-pi`";
  const std::string worktree_message =
      "agent error: pi worktree does not exist on this machine: " + missing_worktree.string();
  struct Case {
    const char* name;
    std::optional<std::string> session_host;
    std::optional<std::string> sandbox;
  };
  const std::vector<Case> cases = {
      {"legacy", "rpc", std::nullopt},
      {"host", std::nullopt, std::nullopt},
      {"legacy sandboxed", "rpc", "on"},
      {"host sandboxed", std::nullopt, "on"},
  };
  for (const auto& c : cases) {
    configure({.node = missing_node.string(),
               .package_root = fake_package_.string(),
               .session_host = c.session_host,
               .sandbox = c.sandbox});
    auto no_node = pool().ensure(*shared_, key());
    ASSERT_FALSE(no_node.has_value()) << c.name;
    EXPECT_EQ(no_node.error().message(), node_message) << c.name;

    configure({.node = "/usr/bin/node",
               .package_root = fake_package_.string(),
               .session_host = c.session_host,
               .sandbox = c.sandbox});
    auto no_worktree = pool().ensure(*shared_, key("fp", missing_worktree));
    ASSERT_FALSE(no_worktree.has_value()) << c.name;
    EXPECT_EQ(no_worktree.error().message(), worktree_message) << c.name;
    // Neither a missing node nor a missing worktree is made.
    EXPECT_FALSE(fs::exists(missing_worktree)) << c.name;
  }
  EXPECT_EQ(pool().live_count(), 0u);
}

// A folder where the profile file goes (an agent once could put one there)
// does not switch the sandbox off: the next host still runs inside
// bubblewrap, which never reads the file.
TEST_F(Spawn, AFolderInPlaceOfTheProfileKeepsTheSandbox) {
  // The fake host inside the worktree, the one place of the home the
  // sandbox shows.
  const fs::path package = worktree_ / "fake-pi";
  write_file(package / "package.json", R"({"type": "module"})");
  write_file(package / "dist" / "cli.js", read_file(keshd::testing::fake_pi_host_script()));
  configure(
      {.node = "/usr/bin/node", .package_root = package.string(), .session_host = "rpc", .sandbox = "on"});
  fs::create_directories(pi_dir() / "pi-host.sb" / "in-the-way");
  temp_.set_env("TMPDIR", std::nullopt);

  keshd::testing::LogCapture logs;
  auto host = answering(key());
  ASSERT_TRUE(host);
  const auto argv = cmdline_of(*host->pid());
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(fs::path(argv.front()).filename(), "bwrap");
  EXPECT_EQ(environ_of(*host->pid()).at("TMPDIR"), "/tmp");
  EXPECT_EQ(logs.count("warning sandbox profile materialize failed; the sandbox stays on error="), 1)
      << logs.text();
  EXPECT_EQ(logs.count(" sandboxed=true "), 1) << logs.text();
}

// A sandbox that is on and cannot be set up starts no host at all: never an
// unsandboxed one in its place.
TEST_F(Spawn, ASandboxThatCannotBeSetUpStartsNoHost) {
  const fs::path empty_bin = temp_.home() / "empty-bin";
  fs::create_directories(empty_bin);
  fs::create_directories(temp_.home() / "profile-folder.sb");
  struct Case {
    const char* name;
    std::string sandbox;
    std::optional<std::string> path;  // PATH while the host starts; nullopt: as it is
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a missing profile", "/nonexistent/x.sb", std::nullopt,
       "agent error: pi sandbox unavailable: agents.pi.sandbox profile not found: /nonexistent/x.sb"},
      {"a folder as the profile", (temp_.home() / "profile-folder.sb").string(), std::nullopt,
       "agent error: pi sandbox unavailable: agents.pi.sandbox profile not found: " +
           (temp_.home() / "profile-folder.sb").string()},
      {"no bwrap", "on", empty_bin.string(), "agent error: pi sandbox unavailable: bwrap not found"},
  };
  const char* inherited = std::getenv("PATH");
  const std::optional<std::string> saved_path =
      inherited != nullptr ? std::optional<std::string>(inherited) : std::nullopt;
  for (const auto& c : cases) {
    configure({.node = "/usr/bin/node",
               .package_root = fake_package_.string(),
               .session_host = "rpc",
               .sandbox = c.sandbox});
    if (c.path) temp_.set_env("PATH", c.path);
    keshd::testing::LogCapture logs;
    auto host = pool().ensure(*shared_, key());
    temp_.set_env("PATH", saved_path);
    ASSERT_FALSE(host.has_value()) << c.name;
    EXPECT_EQ(host.error().message(), c.message) << c.name;
    EXPECT_EQ(logs.count("spawning pi child"), 0) << c.name << logs.text();
  }
  EXPECT_EQ(pool().live_count(), 0u);
}

TEST_F(Spawn, NoHostStartsWithoutItsExtension) {
  auto service = attach_service();
  fs::create_directories(extension());  // a folder where the extension goes
  keshd::testing::LogCapture logs;
  auto host = pool().ensure(*shared_, key());
  ASSERT_FALSE(host.has_value());
  EXPECT_TRUE(host.error().message().starts_with("agent error: pi extension materialize failed: "))
      << host.error().message();
  EXPECT_EQ(logs.count("spawning pi child"), 0) << logs.text();
  EXPECT_EQ(pool().live_count(), 0u);
}

TEST_F(Spawn, TheCarriedTextsAreWrittenOnlyWhenTheyDiffer) {
  // Host mode writes the host script too (the fake package makes that host
  // exit at once, which does not matter here).
  configure({.node = "/usr/bin/node", .package_root = fake_package_.string()});
  ASSERT_TRUE(started(key("a")));
  struct stat ext_before {
  }, script_before{};
  ASSERT_EQ(::stat(extension().c_str(), &ext_before), 0);
  ASSERT_EQ(::stat(host_script().c_str(), &script_before), 0);
  EXPECT_EQ(read_file(host_script()), assets::require("pi/host.mjs"));

  ASSERT_TRUE(started(key("b")));
  struct stat ext_after {
  }, script_after{};
  ASSERT_EQ(::stat(extension().c_str(), &ext_after), 0);
  ASSERT_EQ(::stat(host_script().c_str(), &script_after), 0);
  EXPECT_EQ(ext_after.st_ino, ext_before.st_ino);
  EXPECT_EQ(ext_after.st_mtim.tv_nsec, ext_before.st_mtim.tv_nsec);
  EXPECT_EQ(ext_after.st_mtim.tv_sec, ext_before.st_mtim.tv_sec);
  EXPECT_EQ(script_after.st_ino, script_before.st_ino);
  EXPECT_EQ(script_after.st_mtim.tv_nsec, script_before.st_mtim.tv_nsec);

  // A changed file is put back.
  write_file(host_script(), "// edited\n");
  write_file(extension(), "// no gate\n");
  ASSERT_TRUE(started(key("c")));
  EXPECT_EQ(read_file(host_script()), assets::require("pi/host.mjs"));
  EXPECT_EQ(read_file(extension()), assets::require("pi/quorval.ts"));
}

TEST_F(Spawn, TwoWorktreesThatDifferByATrailingSlashGetTheirOwnFiles) {
  ASSERT_TRUE(started(key("a", worktree_)));
  ASSERT_TRUE(started(key("b", fs::path(worktree_.string() + "/"))));
  const fs::path sessions = config::home_tree::active_state_dir(layout_) / "pi-sessions";
  EXPECT_TRUE(fs::is_directory(sessions / worktree_hash(worktree_)));
  EXPECT_TRUE(fs::is_directory(sessions / worktree_hash(fs::path(worktree_.string() + "/"))));
  EXPECT_NE(permissions_file_for(layout_, worktree_),
            permissions_file_for(layout_, worktree_.string() + "/"));
  EXPECT_TRUE(fs::exists(permissions_file_for(layout_, worktree_.string() + "/")));
}

TEST_F(Spawn, ALinkInPlaceOfTheToolCacheFolderIsNotFollowed) {
  const fs::path elsewhere = temp_.home() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(pi_dir());
  fs::create_directory_symlink(elsewhere, pi_dir() / "mcp-tools");
  keshd::testing::LogCapture logs;
  auto host = answering(key());
  ASSERT_TRUE(host);
  EXPECT_FALSE(environ_of(*host->pid()).contains("QUORVAL_MCP_TOOL_CACHE_DIR"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(logs.count("warning pi MCP tool cache dir unavailable path="), 1) << logs.text();
}

TEST_F(Spawn, AnUnwritableRulesFileStillNamesItsPath) {
  // A file where the permissions folder goes: the rules cannot be made.
  write_file(pi_dir() / "permissions", "not a folder");
  keshd::testing::LogCapture logs;
  auto host = answering(key());
  ASSERT_TRUE(host);
  EXPECT_EQ(environ_of(*host->pid()).at("QUORVAL_PI_PERMISSIONS_FILE"),
            permissions_file_for(layout_, worktree_).string());
  EXPECT_EQ(logs.count("warning pi permissions file init failed path="), 1) << logs.text();
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
