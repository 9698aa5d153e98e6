// Finding the introspection tool, and telling whether the device file's
// entry for it still names a usable program.

#include "runtime/introspect.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/records/json_value.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime {
namespace {

namespace fs = std::filesystem;
using quorval::records::JsonValue;

class IntrospectLookup : public ::testing::Test {
 protected:
  // A value inherited from the environment that runs the tests would be tried before the other
  // places, so it is cleared first.
  void SetUp() override { home_.set_env("QUORVAL_INTROSPECT_BIN", std::nullopt); }

  fs::path tool_at(const fs::path& dir) {
    const fs::path tool = dir / "quorval-introspect";
    test_files::write_script(tool, "exit 0\n");
    return tool;
  }
  fs::path root() const { return home_.home(); }

  quorval::testing::TempHome home_;
};

TEST_F(IntrospectLookup, TheInjectedBinaryCountsOnlyWhenItNamesAFile) {
  const fs::path tool = tool_at(root() / "injected");
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<std::string> expected;
    int warnings;
  };
  // A blank value counts as unset and stays silent. A value that names nothing, or names a
  // directory, gives no result and warns exactly once.
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, 0},
      {"blank", "  ", std::nullopt, 0},
      {"a file, trimmed", " " + tool.string() + "\n", tool.string(), 0},
      {"missing", (root() / "nothing").string(), std::nullopt, 1},
      {"a directory", root().string(), std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.set_env("QUORVAL_INTROSPECT_BIN", c.value);
    // A new capture for each case, so the count covers that case alone.
    keshd::testing::LogCapture logs;
    EXPECT_EQ(injected_introspect_binary(), c.expected);
    EXPECT_EQ(logs.count("warning QUORVAL_INTROSPECT_BIN set but file missing; falling back path="),
              c.warnings)
        << logs.text();
  }
}

// An entry is current only if the first element of its command is text naming an existing file
// and, when a binary is injected, names that same file. Malformed entries count as stale instead
// of raising an error, and the arguments after the program play no part.
TEST_F(IntrospectLookup, ACommandIsCurrentOnlyWhenItsProgramExistsAndIsTheInjectedOne) {
  const std::string tool = tool_at(root() / "a").string();
  const std::string other = tool_at(root() / "b").string();
  struct Case {
    const char* name;
    JsonValue entry;
    std::optional<std::string> injected;
    bool stale;
  };
  const Case cases[] = {
      {"an existing program", {{"command", {tool, "--api-port"}}}, std::nullopt, false},
      {"the injected program", {{"command", {tool}}}, tool, false},
      {"another program than the injected one", {{"command", {other}}}, tool, true},
      {"a missing program", {{"command", {(root() / "gone").string()}}}, std::nullopt, true},
      {"a directory", {{"command", {root().string()}}}, std::nullopt, true},
      {"an empty command", {{"command", JsonValue::array()}}, std::nullopt, true},
      {"a command that is text", {{"command", tool}}, std::nullopt, true},
      {"a program that is no text", {{"command", {7}}}, std::nullopt, true},
      {"no command", {{"type", "local"}}, std::nullopt, true},
      {"no object", JsonValue::array({tool}), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every case, also to nullopt, so that no case sees the binary injected by the one
    // before it.
    home_.set_env("QUORVAL_INTROSPECT_BIN", c.injected);
    EXPECT_EQ(introspect_command_stale(c.entry), c.stale);
  }
}

// All six places hold a tool at the start. Each round expects the first one left and then deletes
// it, so the next round has to fall through to the following place; after the sixth deletion there
// is no answer.
TEST_F(IntrospectLookup, EachPlaceIsTriedInTurn) {
  // The login shell is switched off, as it is not one of the places listed here, and the other
  // starting points are moved under the temporary home.
  IntrospectSearch search{.login_shell = false,
                          .own_executable = root() / "exe" / "keshd",
                          .home_bin = root() / "keshd-home" / "bin",
                          .desktop_entry_dirs = {root() / "applications"},
                          .working_dir = root() / "checkout"};
  const fs::path desktop_program = root() / "opt" / "quorval";
  test_files::write_file(
      root() / "applications" / "quorval.desktop",
      "[Desktop Entry]\nExec=" + desktop_program.string() + " %u\nMimeType=x-scheme-handler/quorval;\n");
  // In the order they are tried.
  const std::vector<fs::path> places = {
      tool_at(root() / "injected"),
      tool_at(root() / "exe"),
      tool_at(root() / "keshd-home" / "bin"),
      tool_at(root() / "opt"),
      tool_at(root() / "checkout" / "build" / "dev" / "apps" / "introspect"),
      tool_at(root() / "checkout" / "build" / "asan" / "apps" / "introspect"),
  };
  // The variable keeps naming places[0] after that file is deleted, so from the second round on an
  // injected path that no longer exists must not stop the search.
  home_.set_env("QUORVAL_INTROSPECT_BIN", places[0].string());
  for (const fs::path& expected : places) {
    EXPECT_EQ(resolve_introspect_binary("quorval", search), expected.string());
    fs::remove(expected);
  }
  EXPECT_EQ(resolve_introspect_binary("quorval", search), std::nullopt);
}

TEST_F(IntrospectLookup, ALoginShellThatFindsTheToolGivesItsBareName) {
  const fs::path bin = root() / "profile-bin";
  tool_at(bin);
  IntrospectSearch search{.login_shell = true};
  // The tool exists already but no start-up file leads to it. Finding nothing now shows that the
  // later hit comes from the profile.
  EXPECT_EQ(resolve_introspect_binary(std::nullopt, search), std::nullopt);

  // Only the login shell's own start-up files put the folder on its path.
  test_files::write_file(root() / ".profile", "PATH=\"" + bin.string() + ":$PATH\"\nexport PATH\n");
  EXPECT_EQ(resolve_introspect_binary(std::nullopt, search), "quorval-introspect");
}

// A start-up file that never finishes costs the lookup the probe's time
// limit, not the lookup itself: the next place is tried.
TEST_F(IntrospectLookup, ALoginShellThatHangsIsGivenUpAndTheNextPlaceTried) {
  // Sleeps far longer than a test run should last, so the test finishes in reasonable time only if
  // the probe gives up on the shell.
  test_files::write_file(root() / ".profile", "sleep 600\n");
  const fs::path tool = tool_at(root() / "exe");
  IntrospectSearch search{.login_shell = true, .own_executable = root() / "exe" / "keshd"};
  EXPECT_EQ(resolve_introspect_binary(std::nullopt, search), tool.string());
}

TEST_F(IntrospectLookup, NoOutsideTextReachesTheLoginShell) {
  const fs::path marker = root() / "ran";
  IntrospectSearch search{.login_shell = true};
  // Runs `touch` whether it were pasted bare or inside double quotes.
  const std::string scheme = "x;touch '" + marker.string() + "';$(touch '" + marker.string() + "')";
  EXPECT_EQ(resolve_introspect_binary(scheme, search), std::nullopt);
  // The marker appears only if a shell ran part of the scheme. The empty result above would not
  // show this, since a lookup that ran the text could still find no tool.
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace keshd::runtime
