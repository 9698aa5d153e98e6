/*
 * Checks two things kept for a workspace: the system prompt, held as a marked block inside
 * CLAUDE.md, and the active session id. The block tests put a starting file in place, sync a
 * prompt and compare the whole result, so text outside the markers is covered too. Syncing an
 * empty prompt takes the block out, and the file with it when nothing else is left. The brand
 * variable in the environment chooses the folder for both.
 */
#include "quorval/runtime_env/workspace_instructions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quorval/runtime_env/active_session.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sealing.hpp"

namespace quorval::runtime_env {
namespace {

namespace fs = std::filesystem;
using workspace_instructions::claude_md_block_present;
using workspace_instructions::instructions_path;
using workspace_instructions::load_system_prompt;
using workspace_instructions::sync_quorval_claude_md;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::string kStart = "<!-- quorval:system-prompt v1 -->";
const std::string kEnd = "<!-- /quorval:system-prompt -->";

// Expects the prompt already trimmed, because syncing trims it before writing.
std::string block(const std::string& prompt) {
  return kStart + "\n" + prompt + "\n" + kEnd + "\n";
}

class InstructionsTest : public ::testing::Test {
 protected:
  fs::path file() const { return instructions_path(ws_); }
  void write(const std::string& text) { test::write_file(file(), text); }
  testing::TempHome home_;
  // Built from home_, so it must be declared after it.
  fs::path ws_ = home_.home() / "ws";
};

TEST_F(InstructionsTest, SystemPromptComesFromTheWorkspaceConfiguration) {
  EXPECT_EQ(load_system_prompt(ws_), "");
  test::write_file(ws_ / ".quorval/quorval.json", R"({"systemPrompt":"  Be brief.\n "})");
  EXPECT_EQ(load_system_prompt(ws_), "Be brief.");
  test::write_file(ws_ / ".quorval/quorval.json", R"({"systemPrompt":7})");
  // A wrong type or broken JSON gives the same result as no configuration: an empty prompt, not an
  // error.
  EXPECT_EQ(load_system_prompt(ws_), "");
  test::write_file(ws_ / ".quorval/quorval.json", R"({"systemPrompt":"x"} trailing)");
  EXPECT_EQ(load_system_prompt(ws_), "");
}

TEST_F(InstructionsTest, BlockEdits) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no file
    std::string prompt;
    std::optional<std::string> after;  // none: no file
  };
  // Blank lines around the block are evened out: the three newlines after "keep me" become two,
  // leaving one blank line before an appended block, and "bottom" gains a final newline. A start
  // marker without an end after it is dropped but its text is kept, since nothing shows where the
  // old prompt stopped; the new block then goes at the end.
  const std::vector<Case> cases = {
      {"absent file", std::nullopt, "  Be brief.  ", block("Be brief.")},
      {"other text", "# Notes\nkeep me\n\n\n", "P", "# Notes\nkeep me\n\n" + block("P")},
      {"replace between text", "top\n" + block("old") + "\nbottom\n", "new",
       "top\n" + block("new") + "bottom\n"},
      {"text right after end marker", "top\n" + kStart + "\nold\n" + kEnd + "tail", "new",
       "top\n" + block("new") + "\ntail\n"},
      {"empty prompt, only block", block("old"), "", std::nullopt},
      {"empty prompt, other text", "top\n" + block("old") + "\n\nbottom", "  ", "top\nbottom\n"},
      {"empty prompt, absent file", std::nullopt, "", std::nullopt},
      {"empty prompt, no block", "just notes\n", "", "just notes\n"},
      {"blank file", "  \n", "P", block("P")},
      // An end marker before the start marker is dropped: one block, nothing repeated.
      {"stray end marker", "a\n" + kEnd + "\nb\n" + kStart + "\nold\n" + kEnd + "\nc\n", "new",
       "a\nb\n" + block("new") + "c\n"},
      {"stray end, unterminated start", "a\n" + kEnd + "\nb\n" + kStart + "\nc\n", "new",
       "a\nb\nc\n\n" + block("new")},
  };
  for (const Case& c : cases) {
    // Clears the previous case's file; otherwise the cases that begin with no file would start
    // from old content.
    fs::remove_all(ws_);
    if (c.before) write(*c.before);
    auto synced = sync_quorval_claude_md(ws_, c.prompt);
    ASSERT_TRUE(synced.has_value()) << c.name << ": " << synced.error();
    if (c.after) {
      EXPECT_EQ(read_file(file()), *c.after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(file())) << c.name;
    }
  }
}

TEST_F(InstructionsTest, RepeatedSyncsKeepOneBlock) {
  write("a\n" + kEnd + "\nb\n" + kStart + "\nc\n");
  // The second "two" repeats the same prompt, which must leave the text as it is and not add a
  // block or blank lines.
  for (const char* prompt : {"one", "two", "two"})
    ASSERT_TRUE(sync_quorval_claude_md(ws_, prompt).has_value());
  EXPECT_EQ(read_file(file()), "a\nb\nc\n\n" + block("two"));
  EXPECT_TRUE(claude_md_block_present(ws_));
  ASSERT_TRUE(sync_quorval_claude_md(ws_, "").has_value());
  // Removing the block also removes the blank line that was put before it.
  EXPECT_EQ(read_file(file()), "a\nb\nc\n");
  EXPECT_FALSE(claude_md_block_present(ws_));
}

TEST_F(InstructionsTest, BrandSelectsTheDirectory) {
  home_.set_env("QUORVAL_BRAND_SHORT_NAME", "acme");
  ASSERT_TRUE(sync_quorval_claude_md(ws_, "P").has_value());
  EXPECT_EQ(read_file(ws_ / ".acme/instructions/CLAUDE.md"), block("P"));
}

TEST_F(InstructionsTest, FailuresLeaveTheFileAsItWas) {
  // A regular file where the folder belongs makes creating the folder fail, with the system's own
  // error text passed on.
  test::write_file(ws_ / ".quorval", "a file where the directory should be");
  auto no_dir = sync_quorval_claude_md(ws_, "P");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error(), "Failed to create instructions dir: Not a directory (os error 20)");

  fs::remove(ws_ / ".quorval");
  // These bytes are not valid UTF-8. Syncing must give an error, because rewriting the file as
  // text would damage the user's content.
  write("\xff\xfe binary notes");
  auto not_text = sync_quorval_claude_md(ws_, "P");
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(read_file(file()), "\xff\xfe binary notes");
}

TEST_F(InstructionsTest, PresenceNeedsBothMarkers) {
  EXPECT_FALSE(claude_md_block_present(ws_));
  write(kStart + "\n");
  EXPECT_FALSE(claude_md_block_present(ws_));
  // Order is not looked at: both markers count as present even with the end first, although a sync
  // would treat that pair as stray.
  write(kEnd + "\n" + kStart);
  EXPECT_TRUE(claude_md_block_present(ws_));
}

class ActiveSessionTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  fs::path ws_ = home_.home() / "ws";
};

TEST_F(ActiveSessionTest, ReadTrimmedWithLegacyFallback) {
  EXPECT_EQ(active_session::read_active_session_id(ws_), std::nullopt);
  test::write_file(ws_ / ".quorval/active-session-id", "  \n");
  // A file holding just whitespace counts as no session.
  EXPECT_EQ(active_session::read_active_session_id(ws_), std::nullopt);
  test::write_file(ws_ / ".quorval/active-session-id", " s-1\n");
  EXPECT_EQ(active_session::read_active_session_id(ws_), "s-1");
  home_.set_env("QUORVAL_BRAND_SHORT_NAME", "acme");
  // With the brand set but no file in its folder, reading falls back to `.quorval`, while writing
  // already points to `.acme`. An existing session is thus still found after the brand changes.
  EXPECT_EQ(active_session::active_session_id_path(ws_), ws_ / ".quorval/active-session-id");
  EXPECT_EQ(active_session::active_session_id_write_path(ws_), ws_ / ".acme/active-session-id");
  EXPECT_EQ(active_session::read_active_session_id(ws_), "s-1");
}

TEST_F(ActiveSessionTest, ClearOnlyWhenTheFileNamesTheSession) {
  const fs::path file = ws_ / ".quorval/active-session-id";
  test::write_file(file, "s-1\n");
  EXPECT_FALSE(active_session::clear_active_session_id_if_matches(ws_, "s-2"));
  // A blank id is no match and must not clear anything.
  EXPECT_FALSE(active_session::clear_active_session_id_if_matches(ws_, "   "));
  EXPECT_EQ(read_file(file), "s-1\n");
  EXPECT_TRUE(active_session::clear_active_session_id_if_matches(ws_, "  s-1 "));
  // Clearing empties the file and leaves it in place; an empty file then reads as no session.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(read_file(file), "");
  // A workspace that does not exist gives false, the same as an id that does not match.
  EXPECT_FALSE(active_session::clear_active_session_id_if_matches(fs::path(home_.home() / "none"), "s-1"));
}

}  // namespace
}  // namespace quorval::runtime_env
