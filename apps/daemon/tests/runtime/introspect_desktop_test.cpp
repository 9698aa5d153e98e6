// Finding the introspection tool beside the installed desktop program,
// through the desktop entries that register the program's links.

#include "runtime/introspect_desktop.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime {
namespace {

namespace fs = std::filesystem;

// The sample has a carriage return after the group name, a localized Exec[de], spaces around an
// equals sign and a second group with its own keys. Only the plain keys of the first group count.
// Exec stays raw, with its %u, while the MIME list is split at semicolons, trimmed and cleared of
// empty parts, so it yields two types.
TEST(DesktopEntry, OnlyTheMainGroupIsRead) {
  const DesktopEntry entry = parse_desktop_entry(
      "# comment\n"
      "[Desktop Entry]\r\n"
      "Name=Quorval\n"
      "Exec[de]=/wrong\n"
      "Exec = /opt/q/quorval %u\n"
      "MimeType=x-scheme-handler/quorval; text/plain;;\n"
      "[Desktop Action New]\n"
      "Exec=/opt/other/quorval --new\n"
      "MimeType=x-scheme-handler/other;\n");
  EXPECT_EQ(entry.exec, "/opt/q/quorval %u");
  EXPECT_EQ(entry.mime_types, (std::vector<std::string>{"x-scheme-handler/quorval", "text/plain"}));
  // A key above the first group header belongs to no group and is ignored.
  EXPECT_EQ(parse_desktop_entry("Exec=/before/any/group\n").exec, "");
}

TEST(DesktopEntry, TheProgramIsTheFirstWordOrQuotedArgument) {
  struct Case {
    std::string_view exec;
    std::optional<std::string> program;
  };
  // Inside quotes a space is part of the path, and a backslash is dropped before a quote, a
  // backslash, a dollar sign or a backtick. A quote that is never closed gives no program at all,
  // not a partial path.
  const Case cases[] = {
      {"/opt/q/quorval %u", "/opt/q/quorval"},
      {"  /opt/q/quorval", "/opt/q/quorval"},
      {"quorval", "quorval"},
      {R"("/opt/My App/quorval" %u)", "/opt/My App/quorval"},
      {R"("/opt/a\"b\\c\$d\`e/quorval")", "/opt/a\"b\\c$d`e/quorval"},
      {R"("/opt/unclosed)", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exec_program(c.exec), c.program) << c.exec;
}

// Lays out tools and desktop entries under a temporary home. Each test passes the folders to
// search itself, so it controls both their content and their order.
class DesktopProgramTool : public ::testing::Test {
 protected:
  fs::path root() const { return home_.home(); }
  fs::path apps(int n) const { return root() / ("applications" + std::to_string(n)); }

  // exec is written as given, so the caller adds quotes and %u where a case needs them. An empty
  // mime still writes the MimeType line, with no value.
  void entry(const fs::path& file, const std::string& exec, const std::string& mime) {
    test_files::write_file(file,
                           "[Desktop Entry]\nType=Application\nExec=" + exec + "\nMimeType=" + mime + "\n");
  }
  // Returns the path of the script it writes, which is what a lookup ending in that folder is
  // expected to answer.
  fs::path tool_in(const fs::path& dir) {
    const fs::path tool = dir / "quorval-introspect";
    test_files::write_script(tool, "exit 0\n");
    return tool;
  }

  quorval::testing::TempHome home_;
};

TEST_F(DesktopProgramTool, TheEntryForTheSchemeLeadsToTheToolBesideItsProgram) {
  // Only the tool is created, not the program the entry names: the lookup needs the program's
  // folder, not the program.
  const fs::path wanted = tool_in(root() / "opt" / "wanted");
  tool_in(root() / "opt" / "other");
  // This entry sorts first and has a tool beside its program, so only the comparison of schemes
  // can lead to the other one.
  entry(apps(1) / "a-other.desktop", (root() / "opt" / "other" / "quorval").string() + " %u",
        "x-scheme-handler/other;");
  entry(apps(1) / "b-wanted.desktop", (root() / "opt" / "wanted" / "quorval").string() + " %u",
        "x-scheme-handler/quorval-dev;");
  EXPECT_EQ(desktop_program_tool({apps(1)}, "quorval-dev"), wanted);
  EXPECT_EQ(desktop_program_tool({apps(1)}, "quorval"), std::nullopt) << "a scheme matched by prefix";
  EXPECT_EQ(desktop_program_tool({apps(1)}, "nothing"), std::nullopt);
}

// Without a scheme the program's file name decides. a.desktop comes first and has a tool beside
// its program, but that program is called editor; b.desktop registers no type and quotes its path,
// and still counts.
TEST_F(DesktopProgramTool, WithoutASchemeAnyEntryOfTheQuorvalProgramCounts) {
  const fs::path tool = tool_in(root() / "opt" / "q");
  tool_in(root() / "opt" / "editor");
  entry(apps(1) / "a.desktop", (root() / "opt" / "editor" / "editor").string(), "text/plain;");
  entry(apps(1) / "b.desktop", "\"" + (root() / "opt" / "q" / "quorval").string() + "\" %u", "");
  EXPECT_EQ(desktop_program_tool({apps(1)}, std::nullopt), tool);
}

// The first four items in apps(1) fail for different reasons: a relative program, no tool beside
// it, a file name without .desktop, and a folder in place of a file. None may end the search
// before e.desktop. The .txt file points to the second tool, so reading it would show in the
// result.
TEST_F(DesktopProgramTool, TheFirstFolderWinsAndEntriesThatCannotLeadAnywhereAreSkipped) {
  const fs::path first = tool_in(root() / "opt" / "first");
  const fs::path second = tool_in(root() / "opt" / "second");
  const std::string mime = "x-scheme-handler/quorval;";
  entry(apps(1) / "a-relative.desktop", "quorval %u", mime);
  entry(apps(1) / "b-no-tool.desktop", (root() / "opt" / "empty" / "quorval").string(), mime);
  entry(apps(1) / "c-not-desktop.txt", (root() / "opt" / "second" / "quorval").string(), mime);
  fs::create_directories(apps(1) / "d-folder.desktop");
  entry(apps(1) / "e.desktop", (root() / "opt" / "first" / "quorval").string(), mime);
  entry(apps(2) / "a.desktop", (root() / "opt" / "second" / "quorval").string(), mime);
  EXPECT_EQ(desktop_program_tool({root() / "missing", apps(1), apps(2)}, "quorval"), first);
  // The same folders in the other order give the other tool, so the order of the arguments
  // decides.
  EXPECT_EQ(desktop_program_tool({apps(2), apps(1)}, "quorval"), second);
}

// The link's own folder holds no tool, so the lookup has to follow the link to opt/real. The
// answer is compared in canonical form because it is built from the resolved path.
TEST_F(DesktopProgramTool, AProgramReachedThroughALinkFindsTheToolBesideItsRealPath) {
  const fs::path tool = tool_in(root() / "opt" / "real");
  test_files::write_script(root() / "opt" / "real" / "quorval", "exit 0\n");
  fs::create_directories(root() / "bin");
  fs::create_symlink(root() / "opt" / "real" / "quorval", root() / "bin" / "quorval");
  entry(apps(1) / "q.desktop", (root() / "bin" / "quorval").string() + " %u", "x-scheme-handler/quorval;");
  EXPECT_EQ(desktop_program_tool({apps(1)}, "quorval"), fs::canonical(tool));
}

}  // namespace
}  // namespace keshd::runtime
