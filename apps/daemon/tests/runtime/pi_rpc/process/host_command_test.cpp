/*
 * Checks how the command line that starts the pi host is built, from the bare node call to the
 * bubblewrap wrapping, and the helpers around it: the resolved sandbox places, the agent folder
 * and the resolver folder. The fixture lays out a throwaway home, and its paths go through
 * HostGrants into host_base_command or sandbox_places. Assertions on the command read the argument
 * vector by position, because a bind or tmpfs option only has meaning next to the path beside it.
 * The tests that pass a profile and expect a command need bwrap to be found through PATH.
 */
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
    // Only the path of this script matters: the tests compare command lines and never start the
    // host.
    test_files::write_script(node_, "exit 0\n");
  }
  // The command is pasted into the JSON as raw text, without quoting. A caller therefore brings
  // its own brackets and quotes, which lets the fallback cases plant an empty list or a plain
  // string where a list belongs.
  void device_mcp(const std::string& introspect_command) {
    write_file(layout_.device_mcp_file(), R"({"mcp": {"quorval-introspect": {"type": "local", "command": )" +
                                              introspect_command + "}}}");
  }

  // The tool cache is not set here; a test that needs one sets it on the returned value.
  HostGrants grants(std::optional<fs::path> agent_dir = std::nullopt) const {
    return HostGrants{.worktree = worktree_, .session_dir = session_dir_, .agent_dir = std::move(agent_dir)};
  }

  // The command line, failing the test when there is none.
  std::vector<std::string> command_with(const std::optional<fs::path>& profile, const HostGrants& grants) {
    auto command = host_base_command(layout_, node_, profile, grants);
    if (!command) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and would not compile
      // in this function. The test goes on with an empty command, so callers check the size or the
      // iterator before they index into it.
      ADD_FAILURE() << command.error().message();
      return {};
    }
    return *command;
  }

  // Has to stay the first member: the layout and the paths below are initialised from it, in
  // declaration order.
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path worktree_ = temp_.home() / "ws";
  fs::path session_dir_ = temp_.home() / "sessions";
  // The two levels above the program matter: the node root is the folder above bin, here node-v24.
  fs::path node_ = temp_.home() / "node-v24" / "bin" / "node";
};

// The options that bind `path` (as source) in a command line.
std::vector<std::string> binds_of(const std::vector<std::string>& command, const fs::path& path) {
  std::vector<std::string> options;
  // A bind is three arguments: option, source, destination. Starting at 1 leaves room for the
  // option before the path, and stopping one short of the end leaves room for the destination. For
  // "--bind /a /a" only the first /a counts, since the word before the second is the source and
  // not an option. Writing i + 1 < size also keeps an empty command from wrapping round below
  // zero.
  for (std::size_t i = 1; i + 1 < command.size(); ++i) {
    if (command[i] == path.string() && command[i - 1].find("bind") != std::string::npos)
      options.push_back(command[i - 1]);
  }
  return options;
}

TEST_F(HostCommand, WithoutAProfileItIsNodeAlone) {
  EXPECT_EQ(command_with(std::nullopt, grants()), std::vector<std::string>{node_.string()});
  // Building the command leaves no trace in the cache: the permissions folder is not made as a
  // side effect.
  EXPECT_FALSE(fs::exists(temp_.keshd_home() / "cache" / "pi" / "permissions"));
}

TEST_F(HostCommand, ThePlacesAreRealPaths) {
  // The home reached through a link: every place comes out resolved.
  fs::create_directories(temp_.keshd_home() / "run");
  fs::create_directories(temp_.keshd_home() / "cache" / "pi");
  fs::create_symlink(temp_.home(), temp_.home().parent_path() / "home-link");
  const fs::path via_link = temp_.home().parent_path() / "home-link";
  // The same files as layout_, spelled through the link. What device_mcp writes through layout_ is
  // therefore what sandbox_places reads through this one.
  const Layout linked{via_link / ".keshd"};
  const fs::path tools = temp_.home() / "tools";
  test_files::write_script(tools / "quorval-introspect", "exit 0\n");
  // A second link, so the tool takes two steps to resolve: home-link leads to the home, and
  // introspect-link in it leads to tools/quorval-introspect.
  fs::create_symlink(tools / "quorval-introspect", temp_.home() / "introspect-link");
  // The first list element has a blank on each side of the path. The expected place has none, so
  // the text must be trimmed before it is resolved. The elements after it are arguments and do not
  // reach the places.
  device_mcp(R"([" )" + (via_link / "introspect-link").string() + R"( ", "--api-port", "1"])");
  fs::create_directories(temp_.keshd_home() / "cache" / "pi" / "mcp-tools" / "1.0");

  const SandboxPlaces places = sandbox_places(
      linked, via_link / "node-v24" / "bin" / "node",
      HostGrants{.worktree = via_link / "ws",
                 .session_dir = via_link / "sessions",
                 .mcp_tool_cache_dir = via_link / ".keshd" / "cache" / "pi" / "mcp-tools" / "1.0"});
  // The temporary home may itself lie under a link, so the expected paths start from its canonical
  // form.
  const fs::path real_home = fs::canonical(temp_.home());
  EXPECT_EQ(places.node_root, real_home / "node-v24");
  EXPECT_EQ(places.worktree, real_home / "ws");
  EXPECT_EQ(places.session_dir, real_home / "sessions");
  EXPECT_EQ(places.pi_root, real_home / ".keshd" / "cache" / "pi");
  EXPECT_EQ(places.introspect_bin, real_home / "tools" / "quorval-introspect");
  EXPECT_EQ(places.keshd_run, real_home / ".keshd" / "run");
  EXPECT_EQ(places.keshd_home, real_home / ".keshd");
  EXPECT_EQ(places.mcp_tool_cache_dir,
            std::optional(real_home / ".keshd" / "cache" / "pi" / "mcp-tools" / "1.0"));
  // A grant that was not given stays empty and is not filled with a default folder.
  EXPECT_EQ(places.agent_dir, std::nullopt);
}

TEST_F(HostCommand, FallbacksForTheNodeRootAndTheTool) {
  struct Case {
    const char* name;
    std::optional<std::string> introspect_command;  // nullopt: no device MCP file
    fs::path node;
    fs::path node_root;
  };
  // The node root lies two levels above the program, so /bin/node gives /. The paths node, /node
  // and bin/node do not have two levels to step over and come back unchanged. The device file
  // column runs through the ways a tool path can be missing: no file, an empty list, a program of
  // blanks only, and a string instead of a list.
  const std::vector<Case> cases = {
      {"no device file", std::nullopt, "node", "node"},
      {"empty command", "[]", "/node", "/node"},
      {"blank program", R"(["  ", "x"])", "node", "node"},
      {"not a list", R"("quorval-introspect")", "bin/node", "bin/node"},
      {"node in /bin", std::nullopt, "/bin/node", "/"},
  };
  for (const auto& c : cases) {
    // The file of the previous round has to go, or a case without a device file would read it.
    // Removing a file that is not there is no error, so the first round passes too.
    fs::remove(layout_.device_mcp_file());
    if (c.introspect_command) device_mcp(*c.introspect_command);
    const SandboxPlaces places = sandbox_places(layout_, c.node, grants());
    EXPECT_EQ(places.node_root, c.node_root) << c.name;
    EXPECT_EQ(places.introspect_bin, fs::path(kNoIntrospectBin)) << c.name;
  }
}

// Whatever TMPDIR the daemon has, the host's temporary folder is the
// sandbox's own /tmp: neither the machine's /tmp nor the daemon's TMPDIR is
// ever bound.
TEST_F(HostCommand, NoTemporaryFolderOfTheDaemonIsBound) {
  const fs::path own_tmp = temp_.home() / "own-tmp";
  fs::create_directories(own_tmp);
  // The four values are unset, set but empty, the machine's /tmp and a folder of its own. That
  // last folder exists, so its absence from the command cannot be put down to a missing source.
  for (const std::optional<std::string>& tmpdir :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("/tmp"),
        std::optional(own_tmp.string())}) {
    temp_.set_env("TMPDIR", tmpdir);
    const auto command = command_with(temp_.home() / "any.sb", grants());
    EXPECT_EQ(binds_of(command, "/tmp"), std::vector<std::string>{}) << tmpdir.value_or("unset");
    EXPECT_EQ(binds_of(command, own_tmp), std::vector<std::string>{}) << tmpdir.value_or("unset");
    // Finds the first tmpfs of the command, which has to be the one for /tmp. The daemon's home is
    // covered by another one, so putting that first would fail here.
    const auto tmpfs = std::find(command.begin(), command.end(), "--tmpfs");
    ASSERT_NE(tmpfs, command.end());
    EXPECT_EQ(*(tmpfs + 1), "/tmp");
  }
}

TEST_F(HostCommand, WithAProfileNodeRunsInsideBubblewrap) {
  const fs::path tool_cache = temp_.keshd_home() / "cache" / "pi" / "mcp-tools" / "1.0";
  fs::create_directories(tool_cache);
  HostGrants with_cache = grants();
  with_cache.mcp_tool_cache_dir = tool_cache;
  const auto command = command_with(temp_.home() / "any.sb", with_cache);
  // Three arguments are the least a wrapped command can have: bwrap, the separator and node. The
  // check also guards the indexing from the end below.
  ASSERT_GE(command.size(), 3u);
  // Only the file name is compared, since the folder bwrap is found in depends on the machine.
  EXPECT_EQ(fs::path(command.front()).filename(), "bwrap");
  // The separator ends bubblewrap's own options; what follows is the program it runs.
  EXPECT_EQ(command[command.size() - 2], "--");
  EXPECT_EQ(command.back(), node_.string());
  // The profile's own rules are not handed over; the command never names the
  // daemon's control socket or its HTTP token.
  for (const auto& arg : command) {
    EXPECT_EQ(arg.find("any.sb"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("keshd.sock"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("keshd.http"), std::string::npos) << arg;
  }
  // The pi root is read-only as a whole, the tool cache the one writable
  // folder in it; the daemon's home is covered.
  const fs::path real_home = fs::canonical(temp_.keshd_home());
  // The whole list is compared, so a second bind of the same source would fail as well. The "try"
  // form makes bubblewrap skip a source that does not exist.
  EXPECT_EQ(binds_of(command, real_home / "cache" / "pi"), std::vector<std::string>{"--ro-bind-try"});
  EXPECT_EQ(binds_of(command, fs::canonical(tool_cache)), std::vector<std::string>{"--bind"});
  // The first mention of the home must be the target of a tmpfs. bubblewrap carries out its mounts
  // in the order given, so a tmpfs placed after the binds of folders below it would hide them.
  const auto home_tmpfs = std::find(command.begin(), command.end(), real_home.string());
  ASSERT_NE(home_tmpfs, command.end());
  EXPECT_EQ(*(home_tmpfs - 1), "--tmpfs");
}

// On Linux a sandbox that is on means bubblewrap: without it no host starts.
TEST_F(HostCommand, WithoutBubblewrapThereIsNoCommand) {
  const fs::path empty_bin = temp_.home() / "empty-bin";
  fs::create_directories(empty_bin);
  // An empty folder as the whole PATH makes the lookup fail even on a machine that has bubblewrap
  // installed.
  temp_.set_env("PATH", empty_bin.string());
  // Called directly and not through command_with, which would report the expected error as a test
  // failure.
  const auto command = host_base_command(layout_, node_, temp_.home() / "any.sb", grants());
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().message(), "agent error: pi sandbox unavailable: bwrap not found");
  // Unsandboxed, bubblewrap is not needed.
  EXPECT_EQ(command_with(std::nullopt, grants()), std::vector<std::string>{node_.string()});
}

TEST_F(HostCommand, TheAgentFolderIsTheOnlyWritablePlaceOfTheHome) {
  const fs::path agent_dir = temp_.home() / ".pi" / "agent";
  fs::create_directories(agent_dir);
  const auto command = command_with(temp_.home() / "any.sb", grants(fs::canonical(agent_dir)));
  const auto bind = std::find(command.begin(), command.end(), fs::canonical(agent_dir).string());
  ASSERT_NE(bind, command.end());
  // Needed before stepping back to bind - 1 below.
  ASSERT_NE(bind, command.begin());
  EXPECT_EQ(*(bind - 1), "--bind");
  // Source and destination are the same path, so the folder appears inside the sandbox under the
  // name it has outside.
  EXPECT_EQ(*(bind + 1), fs::canonical(agent_dir).string());
  // Whole arguments are compared, so paths below the home may appear but the home itself may not,
  // neither as written nor resolved.
  for (const auto& arg : command) {
    EXPECT_NE(arg, temp_.home().string());
    EXPECT_NE(arg, fs::canonical(temp_.home()).string());
  }
  // Without one, nothing of the home is bound.
  const auto without = command_with(temp_.home() / "any.sb", grants());
  EXPECT_EQ(std::find(without.begin(), without.end(), fs::canonical(agent_dir).string()), without.end());
}

TEST(AgentConfigDir, AsTheAgentWorksItOut) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> dir;
  };
  // A setting that is not empty wins over the default below HOME. HOME is needed for the default
  // and for a leading tilde, so without it only the absolute setting still gives a folder. A
  // relative setting is joined to the second argument and cleaned up: /w plus cfg/../agent becomes
  // /w/agent.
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
  // The folder in between is made owner-only as well, not just the last one.
  EXPECT_EQ(test_files::mode_of(temp_.home() / ".pi"), 0700u);
  // An existing folder is taken as it is.
  EXPECT_EQ(sandbox_agent_dir(layout_, agent_dir, homes), made);

  fs::create_directory_symlink(temp_.home(), temp_.home().parent_path() / "home-link");
  struct Case {
    const char* name;
    fs::path dir;
  };
  // Refused are the home, what contains it and what lies in the daemon's home. The link case shows
  // that the comparison is made on resolved paths: the text of home-link differs from that of the
  // home.
  const std::vector<Case> refused = {
      {"root", "/"},
      {"the home", temp_.home()},
      {"above the home", temp_.home().parent_path()},
      {"the home through a link", temp_.home().parent_path() / "home-link"},
      {"the daemon's home", temp_.keshd_home()},
      {"inside the daemon's home", temp_.keshd_home() / "teams" / "agent"},
  };
  for (const auto& c : refused) {
    // A new capture in each round, so the count of one belongs to this case alone.
    keshd::testing::LogCapture logs;
    EXPECT_EQ(sandbox_agent_dir(layout_, c.dir, homes), std::nullopt) << c.name;
    EXPECT_EQ(logs.count("warning pi agent dir not granted in the sandbox dir="), 1) << c.name << logs.text();
  }
  // The refusal comes before any folder is created, so a refused path leaves nothing behind.
  EXPECT_FALSE(fs::exists(temp_.keshd_home() / "teams" / "agent"));
}

TEST(ResolverFolder, FollowsResolvConfOutOfEtc) {
  quorval::testing::TempHome temp;
  const fs::path stub = temp.home() / "run" / "resolve" / "stub-resolv.conf";
  write_file(stub, "nameserver 127.0.0.53\n");
  const fs::path link = temp.home() / "resolv.conf";
  fs::create_symlink(stub, link);
  // The answer is the folder of the link's target, here run/resolve, and not the folder the link
  // lies in.
  EXPECT_EQ(resolver_folder(link), std::optional(fs::canonical(stub.parent_path())));
  EXPECT_EQ(resolver_folder(temp.home() / "missing.conf"), std::nullopt);
  // What resolves into /etc or /usr is inside the sandbox already.
  fs::create_symlink("/etc/passwd", temp.home() / "in-etc");
  EXPECT_EQ(resolver_folder(temp.home() / "in-etc"), std::nullopt);
  EXPECT_EQ(resolver_folder("/usr/bin/env"), std::nullopt);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
