/*
 * Checks how a command is quoted for a shell and how the supervisor decides whether an agent's
 * command can be launched. The quoting cases are plain pairs of input and result. The other tests
 * share a fixture with a temporary home, where each test first writes the programs, login profile
 * or daemon configuration and then asks for the answer.
 */
#include "runtime/supervisor/launchable.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
using test_files::write_file;
using test_files::write_script;

TEST(ShellQuote, QuotesEverythingButPlainNames) {
  struct Case {
    std::string_view name;
    std::string_view command;
    std::string_view quoted;
  };
  // A single quote cannot be escaped inside single quotes, so it's becomes 'it'\''s': close the
  // quotes, add an escaped quote, open them again.
  const std::vector<Case> cases{
      {"plain name", "pi", "pi"},
      {"path with the allowed marks", "/usr/local/bin/pi-2.0_x:y", "/usr/local/bin/pi-2.0_x:y"},
      {"empty", "", ""},
      {"space", "my agent", "'my agent'"},
      {"single quote", "it's", "'it'\\''s'"},
      {"shell operators", "pi; rm -rf ~", "'pi; rm -rf ~'"},
      {"substitution", "$(id)", "'$(id)'"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(shell_quote(c.command), c.quoted) << c.name;
}

class Launchable : public ::testing::Test {
 protected:
  Launchable() : layout_(home_.keshd_home()) {}

  bool launchable(const std::string& command, kesh::AgentType type = kesh::AgentType::AGENT_TYPE_CODEX) {
    return backend_launchable(layout_, type, AgentLaunchConfig{command, {}, "codex"});
  }

  // Must stay declared before layout_, which the constructor builds from it, because members are
  // initialised in declaration order.
  quorval::testing::TempHome home_;
  Layout layout_;
};

TEST_F(Launchable, AnExistingAbsolutePathNeedsNoShell) {
  const fs::path program = home_.home() / "bin" / "agent";
  write_script(program, "exit 0\n");
  // Without a search path no shell could be started at all.
  home_.set_env("PATH", "");
  EXPECT_TRUE(launchable(program.string()));
  // A bare name has to be looked up, so it fails here even though the absolute path above passed.
  EXPECT_FALSE(launchable("sh"));
}

TEST_F(Launchable, TheLoginShellDecidesForNamesAndMissingPaths) {
  const fs::path bin = home_.home() / "bin";
  write_script(bin / "my-agent", "exit 0\n");
  // The user's login profile puts the folder on the search path.
  write_file(home_.home() / ".profile", "PATH=\"$HOME/bin:$PATH\"\n");
  EXPECT_TRUE(launchable("my-agent"));
  EXPECT_FALSE(launchable("no-such-agent-anywhere"));
  EXPECT_FALSE(launchable((home_.home() / "missing" / "agent").string()));
}

TEST_F(Launchable, ACommandIsOnlyLookedUpNeverRun) {
  const fs::path witness = home_.home() / "witness";
  // Each command would create the witness file if it reached a shell unquoted: by a separator, by
  // closing the quotes early, or by substitution.
  for (const std::string& command :
       {"x; touch " + witness.string(), "x' ; touch " + witness.string() + " ; '",
        "$(touch " + witness.string() + ")"}) {
    EXPECT_FALSE(launchable(command)) << command;
  }
  // A false answer alone would not show that nothing ran; the absent file does.
  EXPECT_FALSE(fs::exists(witness));
}

TEST_F(Launchable, PiNeedsTheInstalledPackageAndTheNodeProgram) {
  const fs::path package = home_.home() / "pi-package";
  const fs::path node = home_.home() / "node" / "bin" / "node";
  write_file(layout_.daemon_toml(),
             "[agents.pi]\npackage_root = \"" + package.string() + "\"\nnode = \"" + node.string() + "\"\n");
  // The configuration names both paths, but neither exists yet. The steps below add one at a time,
  // and the answer turns true only with the second.
  EXPECT_FALSE(launchable("pi", kesh::AgentType::AGENT_TYPE_PI));

  write_file(package / "package.json", R"({"name": "@earendil-works/pi-coding-agent", "version": "1.5.0"})");
  EXPECT_FALSE(launchable("pi", kesh::AgentType::AGENT_TYPE_PI));

  write_script(node, "exit 0\n");
  EXPECT_TRUE(launchable("pi", kesh::AgentType::AGENT_TYPE_PI));
}

TEST_F(Launchable, ResolveExecutableAcceptsRegularFilesThroughLinksOnly) {
  const fs::path file = home_.home() / "tool";
  write_file(file, "x");
  fs::create_symlink(file, home_.home() / "tool-link");
  EXPECT_EQ(resolve_executable(file), file);
  // The link's own path comes back, not the path of its target.
  EXPECT_EQ(resolve_executable(home_.home() / "tool-link"), home_.home() / "tool-link");
  EXPECT_EQ(resolve_executable(home_.home()), std::nullopt);
  EXPECT_EQ(resolve_executable(home_.home() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace keshd::runtime::supervisor
