// The steps around parsing that the app command owns: rewriting the
// argument list, quoting words for hints, compacting help.
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/app/arguments.hpp"
#include "cli/app/compact_help.hpp"

namespace {

using keshd::cli::Command;
using keshd::cli::app::normalize_app_args;
using keshd::cli::app::shell_word;

// One table row: the whole argument list, program name included, before and after the rewrite.
struct Rewrite {
  std::vector<std::string> given;
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Rewrite. It prints only the given words; a failed comparison shows the expected ones itself.
void PrintTo(const Rewrite& r, std::ostream* os) {
  for (std::size_t i = 0; i < r.given.size(); ++i)
    *os << (i == 0 ? "" : " ") << r.given[i];
}

class NormalizeAppArgs : public ::testing::TestWithParam<Rewrite> {};

// The selector is --app or --id with its value, as two words or joined by an equals sign. In "app
// -o table --id=42 env ls", table is skipped as the value of -o, env is the subcommand word, and
// --id=42 lands between env and ls. In "--id -7" the -7 moves along as the value despite its dash.
TEST_P(NormalizeAppArgs, MovesTheSelectorBehindTheSubcommand) {
  EXPECT_EQ(normalize_app_args(GetParam().given), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormalizeAppArgs,
    ::testing::Values(
        Rewrite{{"keshd", "app", "--app", "记账", "show"}, {"keshd", "app", "show", "--app", "记账"}},
        Rewrite{{"keshd", "app", "-o", "table", "--id=42", "env", "ls"},
                {"keshd", "app", "-o", "table", "env", "--id=42", "ls"}},
        Rewrite{{"keshd", "app", "--id", "-7", "--output=json", "show", "x"},
                {"keshd", "app", "--output=json", "show", "--id", "-7", "x"}},
        // Already in place, no selector, or no subcommand word: unchanged.
        Rewrite{{"keshd", "app", "show", "--app", "记账"}, {"keshd", "app", "show", "--app", "记账"}},
        Rewrite{{"keshd", "app", "-o", "table", "ls"}, {"keshd", "app", "-o", "table", "ls"}},
        Rewrite{{"keshd", "app", "--app"}, {"keshd", "app", "--app"}},
        Rewrite{{"keshd", "app", "--app", "x"}, {"keshd", "app", "--app", "x"}},
        Rewrite{{"keshd", "app"}, {"keshd", "app"}},
        Rewrite{{"keshd", "cron", "--app", "x", "ls"}, {"keshd", "cron", "--app", "x", "ls"}},
        // The empty word is the subcommand word.
        Rewrite{{"keshd", "app", "--app", "x", "", "y"}, {"keshd", "app", "", "--app", "x", "y"}}));

TEST(ShellWord, QuotesOnlyWhatAShellWouldSplitOrExpand) {
  EXPECT_EQ(shell_word(""), "''");
  EXPECT_EQ(shell_word("a b"), "'a b'");
  // Single quotes cannot hold a single quote: the word closes after it, adds an escaped quote, and
  // reopens for s.
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_word("记账"), "记账");
  EXPECT_EQ(shell_word("--app"), "--app");
  EXPECT_EQ(shell_word("a\u3000b"), "'a\u3000b'");  // ideographic space
  EXPECT_EQ(shell_word("a\u00a0b"), "'a\u00a0b'");  // no-break space
  // The quoting goes by character, not position: even # and ~ trigger it behind a letter.
  for (const char c : std::string("'\"$`\\|&;<>()*?[]{}!#~")) {
    const std::string word = std::string("x") + c;
    EXPECT_TRUE(shell_word(word).starts_with("'")) << word;
  }
  EXPECT_EQ(shell_word("a=b,c:d/e%f@g+h"), "a=b,c:d/e%f@g+h");
}

TEST(CompactHelp, MovesTheParagraphsBelowTheListsRecursively) {
  Command group = Command("group", "A group").with_paragraphs({"Details.", "Example: keshd group"});
  group.subcommands.push_back(Command("verb", "A verb").with_paragraphs({"Example: keshd group verb"}));
  group.subcommands.push_back(Command("plain", "Only a one-liner"));
  // With paragraphs present, the one-liner gains a full stop and blank lines separate the parts.
  EXPECT_EQ(group.long_about(), "A group.\n\nDetails.\n\nExample: keshd group");
  EXPECT_EQ(group.after_help(), "");

  // The result is a separate Command, and its subcommands must have been compacted too.
  const Command compacted = keshd::cli::app::compact_help(group);
  EXPECT_EQ(compacted.after_help(), "Details.\n\nExample: keshd group");
  EXPECT_EQ(compacted.subcommands[0].after_help(), "Example: keshd group verb");
  EXPECT_EQ(compacted.subcommands[1].after_help(), "");
  EXPECT_EQ(compacted.subcommands[1].long_about(), "");
  EXPECT_EQ(compacted.subcommands[1].about, "Only a one-liner");
}

}  // namespace
