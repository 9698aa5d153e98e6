// The real agent started by the pool: the pinned Node.js, the host script
// keshd carries and the coding-agent package, in both modes, with and
// without the sandbox.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "config/home_tree.hpp"
#include "fakes/pi_toolchain.hpp"
#include "quorval/testing/subprocess.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"
#include "runtime/pi_rpc/process/pool_fixture.hpp"
#include "toolchain/pi_layout.hpp"
#include "toolchain/pins.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;

class RealHost : public testing::PoolFixture {
 protected:
  // The toolchain lives in the real home's cache: looked up before a test's
  // temporary home takes HOME over.
  static void SetUpTestSuite() { keshd::testing::pi_toolchain(); }

  void SetUp() override {
    PoolFixture::SetUp();
    std::string failure;
    toolchain_ = keshd::testing::pi_toolchain(&failure);
    ASSERT_TRUE(failure.empty()) << failure;
    temp_.set_env("PI_OFFLINE", "1");
    temp_.set_env("PI_SKIP_VERSION_CHECK", "1");
    temp_.set_env("PI_CODING_AGENT_DIR", std::nullopt);
    configure({.node = toolchain_.node().string(), .package_root = toolchain_.package_root().string()});
  }

  // The managed layout, as `keshd install-pi` leaves it: the agent package
  // and the MCP SDK in <pi dir>/node_modules (hard links to the machine's
  // toolchain; the sandbox keeps them read-only). Only Node.js is configured.
  void managed_layout(std::optional<std::string> session_host) {
    fs::create_directories(toolchain::pi_dir(layout_));
    const auto copied = quorval::testing::run(
        {"cp", "-al", toolchain_.node_modules().string(), toolchain::node_modules_dir(layout_).string()});
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    configure({.node = toolchain_.node().string(), .session_host = std::move(session_host), .sandbox = "on"});
  }

  // A HOME outside /tmp: inside the sandbox all of /tmp is a private
  // writable folder, which would let the agent make its configuration
  // folder anywhere below a temporary home, granted or not.
  fs::path home_outside_tmp() {
    std::string pattern = "/var/tmp/quorval-home-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp in /var/tmp failed";
      return {};
    }
    outside_home_ = pattern;
    temp_.set_env("HOME", outside_home_.string());
    return outside_home_;
  }

  void TearDown() override {
    shared_->pool.kill_all();
    if (!outside_home_.empty()) fs::remove_all(outside_home_);
  }

  void require_bwrap() {
    const auto result = quorval::testing::run({"bwrap", "--ro-bind", "/", "/", "true"});
    ASSERT_EQ(result.exit_code, 0) << "bubblewrap cannot run a sandbox on this machine: " << result.err;
  }

  PiProcessPool::Host started() {
    auto host = pool().ensure(*shared_, key());
    if (!host) {
      ADD_FAILURE() << host.error().message();
      return nullptr;
    }
    return *host;
  }

  fs::path sessions(std::optional<fs::path> worktree = std::nullopt) const {
    return config::home_tree::active_state_dir(layout_) / "pi-sessions" /
           worktree_hash(worktree.value_or(worktree_));
  }

  keshd::testing::PiToolchain toolchain_;
  fs::path outside_home_;
};

TEST_F(RealHost, TheMultiSessionHostAnswers) {
  // Node.js behind a wrapper that notes its arguments: the host renames its
  // process title, so /proc cannot show them.
  const fs::path node = temp_.home() / "node-wrapper" / "bin" / "node";
  const fs::path noted = temp_.home() / "node-arguments";
  test_files::write_script(node, "printf '%s\\n' \"$@\" > '" + noted.string() + "'\nexec '" +
                                     toolchain_.node().string() + "' \"$@\"\n");
  configure({.node = node.string(), .package_root = toolchain_.package_root().string()});
  auto host = started();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->mode(), PiSessionMode::Host);
  EXPECT_EQ(ask(host, R"({"type":"ping"})").value("piVersion", ""), toolchain::required_version());
  const fs::path pi_dir = toolchain::pi_dir(layout_);
  EXPECT_EQ(test_files::read_file(noted), (pi_dir / "host" / "host.mjs").string() + "\n--pi-package\n" +
                                              toolchain_.package_root().string() + "\n--cwd\n" +
                                              worktree_.string() + "\n--session-dir\n" + sessions().string() +
                                              "\n--extension\n" +
                                              (pi_dir / "extensions" / "quorval.ts").string() + "\n");
  const Json session = ask(host, R"({"type":"new_session"})");
  EXPECT_TRUE(session.value("sessionId", "").starts_with("pi:" + sessions().string())) << session.dump();
}

TEST_F(RealHost, TheSingleSessionModeAnswers) {
  configure({.node = toolchain_.node().string(),
             .package_root = toolchain_.package_root().string(),
             .session_host = "rpc"});
  auto host = started();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->mode(), PiSessionMode::LegacyRpc);
  const Json state = ask(host, R"({"type":"get_state"})");
  EXPECT_TRUE(state.is_object()) << state.dump();
  EXPECT_TRUE(state.contains("sessionId")) << state.dump();
}

// Inside the sandbox the agent creates and writes its own configuration
// folder (~/.pi/agent here), and nothing else of the home is there.
TEST_F(RealHost, TheSandboxedHostStartsInBothModes) {
  require_bwrap();
  const fs::path home = home_outside_tmp();
  ASSERT_FALSE(home.empty());
  for (const auto& [name, session_host] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"host", std::nullopt}, {"legacy", "rpc"}}) {
    fs::remove_all(toolchain::pi_dir(layout_));
    fs::remove_all(home / ".pi");
    managed_layout(session_host);
    auto host = started();
    ASSERT_TRUE(host) << name;
    if (session_host) {
      const Json state = ask(host, R"({"type":"get_state"})");
      EXPECT_TRUE(state.contains("sessionId")) << name << ": " << state.dump();
    } else {
      EXPECT_EQ(ask(host, R"({"type":"ping"})").value("piVersion", ""), toolchain::required_version());
      const Json session = ask(host, R"({"type":"new_session"})");
      EXPECT_TRUE(session.value("sessionId", "").starts_with("pi:" + sessions().string())) << session.dump();
    }
    EXPECT_TRUE(fs::is_directory(home / ".pi" / "agent")) << name;
    EXPECT_EQ(pool().kill_all(), 1u) << name;
  }
}

// A worktree that holds the daemon's home (its parent folder here): the home
// is covered inside, and the host still finds its script, extension, rules
// and session folder below it.
TEST_F(RealHost, TheSandboxedHostStartsInAWorktreeThatHoldsTheDaemonHome) {
  require_bwrap();
  ASSERT_FALSE(home_outside_tmp().empty());
  managed_layout(std::nullopt);
  const fs::path wide = temp_.keshd_home().parent_path();
  auto host = pool().ensure(*shared_, key("fp", wide));
  ASSERT_TRUE(host.has_value()) << host.error().message();
  EXPECT_EQ(ask(*host, R"({"type":"ping"})").value("piVersion", ""), toolchain::required_version());
  const Json session = ask(*host, R"({"type":"new_session"})");
  EXPECT_TRUE(session.value("sessionId", "").starts_with("pi:" + sessions(wide).string())) << session.dump();
}

TEST_F(RealHost, TheSandboxGrantsTheConfiguredAgentFolder) {
  require_bwrap();
  const fs::path home = home_outside_tmp();
  ASSERT_FALSE(home.empty());
  const fs::path agent_dir = home / "agent-config";
  temp_.set_env("PI_CODING_AGENT_DIR", agent_dir.string());
  // The single-session agent takes a lock in its folder as it starts.
  managed_layout("rpc");
  auto host = started();
  ASSERT_TRUE(host);
  EXPECT_TRUE(ask(host, R"({"type":"get_state"})").contains("sessionId"));
  EXPECT_TRUE(fs::is_directory(agent_dir));
  EXPECT_FALSE(fs::exists(home / ".pi"));
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
