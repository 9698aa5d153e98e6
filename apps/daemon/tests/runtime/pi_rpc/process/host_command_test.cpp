#include "runtime/pi_rpc/process/host_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
using test_files::write_file;

class HostCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(worktree_);
    fs::create_directories(session_dir_);
    fs::create_directories(node_.parent_path());
    test_files::write_script(node_, "exit 0\n");
  }
  void device_mcp(const std::string& introspect_command) {
    write_file(layout_.device_mcp_file(), R"({"mcp": {"quorval-introspect": {"type": "local", "command": )" +
                                              introspect_command + "}}}");
  }

  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path worktree_ = temp_.home() / "ws";
  fs::path session_dir_ = temp_.home() / "sessions";
  fs::path node_ = temp_.home() / "node-v24" / "bin" / "node";
};

TEST_F(HostCommand, WithoutAProfileItIsNodeAlone) {
  EXPECT_EQ(host_base_command(layout_, node_, std::nullopt, worktree_, session_dir_),
            std::vector<std::string>{node_.string()});
  EXPECT_FALSE(fs::exists(temp_.keshd_home() / "cache" / "pi" / "permissions"));
}

TEST_F(HostCommand, ThePlacesAreRealPaths) {
  // The home reached through a link: every place comes out resolved.
  fs::create_directories(temp_.keshd_home() / "run");
  fs::create_directories(temp_.keshd_home() / "cache" / "pi");
  fs::create_symlink(temp_.home(), temp_.home().parent_path() / "home-link");
  const fs::path via_link = temp_.home().parent_path() / "home-link";
  const Layout linked{via_link / ".keshd"};
  const fs::path tools = temp_.home() / "tools";
  test_files::write_script(tools / "quorval-introspect", "exit 0\n");
  fs::create_symlink(tools / "quorval-introspect", temp_.home() / "introspect-link");
  device_mcp(R"([" )" + (via_link / "introspect-link").string() + R"( ", "--api-port", "1"])");
  temp_.set_env("TMPDIR", (via_link.parent_path() / "tmp").string());

  const SandboxPlaces places =
      sandbox_places(linked, via_link / "node-v24" / "bin" / "node", via_link / "ws", via_link / "sessions");
  const fs::path real_home = fs::canonical(temp_.home());
  EXPECT_EQ(places.node_root, real_home / "node-v24");
  EXPECT_EQ(places.worktree, real_home / "ws");
  EXPECT_EQ(places.session_dir, real_home / "sessions");
  EXPECT_EQ(places.pi_root, real_home / ".keshd" / "cache" / "pi");
  EXPECT_EQ(places.tmpdir, fs::canonical(temp_.home().parent_path() / "tmp"));
  EXPECT_EQ(places.introspect_bin, real_home / "tools" / "quorval-introspect");
  EXPECT_EQ(places.keshd_run, real_home / ".keshd" / "run");
}

TEST_F(HostCommand, FallbacksForTheNodeRootTheTemporaryFolderAndTheTool) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::optional<std::string> introspect_command;  // nullopt: no device MCP file
    fs::path node;
    fs::path node_root;
    fs::path tmp;
  };
  const std::vector<Case> cases = {
      {"no TMPDIR, no device file", std::nullopt, std::nullopt, "node", "node", "/tmp"},
      {"empty TMPDIR, empty command", "", "[]", "/node", "/node", "/tmp"},
      {"blank program", std::nullopt, R"(["  ", "x"])", "node", "node", "/tmp"},
      {"not a list", std::nullopt, R"("quorval-introspect")", "bin/node", "bin/node", "/tmp"},
      {"node in /bin", std::nullopt, std::nullopt, "/bin/node", "/", "/tmp"},
  };
  for (const auto& c : cases) {
    temp_.set_env("TMPDIR", c.tmpdir);
    fs::remove(layout_.device_mcp_file());
    if (c.introspect_command) device_mcp(*c.introspect_command);
    const SandboxPlaces places = sandbox_places(layout_, c.node, worktree_, session_dir_);
    EXPECT_EQ(places.node_root, c.node_root) << c.name;
    EXPECT_EQ(places.tmpdir, fs::canonical(c.tmp)) << c.name;
    EXPECT_EQ(places.introspect_bin, fs::path(kNoIntrospectBin)) << c.name;
  }
}

TEST_F(HostCommand, WithAProfileNodeRunsInsideBubblewrap) {
  const auto command = host_base_command(layout_, node_, temp_.home() / "any.sb", worktree_, session_dir_);
  ASSERT_GE(command.size(), 3u);
  EXPECT_EQ(fs::path(command.front()).filename(), "bwrap");
  EXPECT_EQ(command[command.size() - 2], "--");
  EXPECT_EQ(command.back(), node_.string());
  // The profile's own rules are not handed over; the command never names the
  // daemon's control socket or its HTTP token.
  for (const auto& arg : command) {
    EXPECT_EQ(arg.find("any.sb"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("keshd.sock"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("keshd.http"), std::string::npos) << arg;
  }
  // The folders kept read-only inside exist before the start, so the agent
  // cannot be the one to make them.
  for (const char* name : kReadOnlyPiFolders) {
    EXPECT_TRUE(fs::is_directory(temp_.keshd_home() / "cache" / "pi" / name)) << name;
  }
}

TEST_F(HostCommand, TheAgentFolderIsTheOnlyWritablePlaceOfTheHome) {
  const fs::path agent_dir = temp_.home() / ".pi" / "agent";
  fs::create_directories(agent_dir);
  const auto command = host_base_command(layout_, node_, temp_.home() / "any.sb", worktree_, session_dir_,
                                         fs::canonical(agent_dir));
  const auto bind = std::find(command.begin(), command.end(), fs::canonical(agent_dir).string());
  ASSERT_NE(bind, command.end());
  ASSERT_NE(bind, command.begin());
  EXPECT_EQ(*(bind - 1), "--bind");
  EXPECT_EQ(*(bind + 1), fs::canonical(agent_dir).string());
  for (const auto& arg : command) {
    EXPECT_NE(arg, temp_.home().string());
    EXPECT_NE(arg, fs::canonical(temp_.home()).string());
  }
  // Without one, nothing of the home is bound.
  const auto without = host_base_command(layout_, node_, temp_.home() / "any.sb", worktree_, session_dir_);
  EXPECT_EQ(std::find(without.begin(), without.end(), fs::canonical(agent_dir).string()), without.end());
}

TEST(AgentConfigDir, AsTheAgentWorksItOut) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> dir;
  };
  const std::vector<Case> cases = {
      {"default", {{"HOME", "/home/u"}}, fs::path("/home/u/.pi/agent")},
      {"empty setting", {{"HOME", "/home/u"}, {"PI_CODING_AGENT_DIR", ""}}, fs::path("/home/u/.pi/agent")},
      {"absolute", {{"HOME", "/home/u"}, {"PI_CODING_AGENT_DIR", "/cfg/agent"}}, fs::path("/cfg/agent")},
      {"tilde", {{"HOME", "/home/u"}, {"PI_CODING_AGENT_DIR", "~"}}, fs::path("/home/u")},
      {"tilde slash", {{"HOME", "/home/u"}, {"PI_CODING_AGENT_DIR", "~/cfg"}}, fs::path("/home/u/cfg")},
      {"relative", {{"HOME", "/home/u"}, {"PI_CODING_AGENT_DIR", "cfg/../agent"}}, fs::path("/w/agent")},
      {"no home", {}, std::nullopt},
      {"no home, tilde", {{"PI_CODING_AGENT_DIR", "~/cfg"}}, std::nullopt},
      {"no home, absolute", {{"PI_CODING_AGENT_DIR", "/cfg"}}, fs::path("/cfg")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_config_dir(c.env, "/w"), c.dir) << c.name;
  }
}

TEST_F(HostCommand, TheAgentFolderIsMadeOwnerOnlyAndNeverWiderThanItself) {
  const fs::path agent_dir = temp_.home() / ".pi" / "agent";
  const std::vector<fs::path> homes = {temp_.home()};
  const auto made = sandbox_agent_dir(layout_, agent_dir, homes);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, fs::canonical(agent_dir));
  EXPECT_EQ(test_files::mode_of(agent_dir), 0700u);
  EXPECT_EQ(test_files::mode_of(temp_.home() / ".pi"), 0700u);
  // An existing folder is taken as it is.
  EXPECT_EQ(sandbox_agent_dir(layout_, agent_dir, homes), made);

  fs::create_directory_symlink(temp_.home(), temp_.home().parent_path() / "home-link");
  struct Case {
    const char* name;
    fs::path dir;
  };
  const std::vector<Case> refused = {
      {"root", "/"},
      {"the home", temp_.home()},
      {"above the home", temp_.home().parent_path()},
      {"the home through a link", temp_.home().parent_path() / "home-link"},
      {"the daemon's home", temp_.keshd_home()},
      {"inside the daemon's home", temp_.keshd_home() / "teams" / "agent"},
  };
  for (const auto& c : refused) {
    keshd::testing::LogCapture logs;
    EXPECT_EQ(sandbox_agent_dir(layout_, c.dir, homes), std::nullopt) << c.name;
    EXPECT_EQ(logs.count("warning pi agent dir not granted in the sandbox dir="), 1) << c.name << logs.text();
  }
  EXPECT_FALSE(fs::exists(temp_.keshd_home() / "teams" / "agent"));
}

TEST(ResolverFolder, FollowsResolvConfOutOfEtc) {
  quorval::testing::TempHome temp;
  const fs::path stub = temp.home() / "run" / "resolve" / "stub-resolv.conf";
  write_file(stub, "nameserver 127.0.0.53\n");
  const fs::path link = temp.home() / "resolv.conf";
  fs::create_symlink(stub, link);
  EXPECT_EQ(resolver_folder(link), std::optional(fs::canonical(stub.parent_path())));
  EXPECT_EQ(resolver_folder(temp.home() / "missing.conf"), std::nullopt);
  // What resolves into /etc or /usr is inside the sandbox already.
  fs::create_symlink("/etc/passwd", temp.home() / "in-etc");
  EXPECT_EQ(resolver_folder(temp.home() / "in-etc"), std::nullopt);
  EXPECT_EQ(resolver_folder("/usr/bin/env"), std::nullopt);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
