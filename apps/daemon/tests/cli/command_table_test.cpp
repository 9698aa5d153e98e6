// Every command of the table, down to each leaf of the full tree, can be run:
// its help examples (or, without one, the least command line its grammar
// accepts) parse as the program parses them, reach that leaf, are read into
// the command's record and find its handler; and `<path> --help` prints the
// leaf's help and succeeds. A command declared without a reader or a handler
// fails here.
#include <algorithm>
#include <expected>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/app/arguments.hpp"
#include "cli/cli.hpp"
#include "cli/commands/table.hpp"
#include "cli/help.hpp"
#include "cli/parser.hpp"

namespace {

using keshd::cli::Arg;
using keshd::cli::Cli;
using keshd::cli::Command;
using keshd::cli::CommandChain;
using keshd::cli::Matches;
using keshd::cli::ParseError;
using keshd::cli::ParseErrorKind;
using keshd::cli::ValueKind;

using Words = std::vector<std::string>;

const Command& full_tree() {
  static const Command tree = Cli::command();
  return tree;
}

void collect_leaves(const Command& command, Words& path, std::vector<Words>& leaves) {
  if (command.subcommands.empty()) {
    leaves.push_back(path);
    return;
  }
  for (const Command& sub : command.subcommands) {
    path.emplace_back(sub.name);
    collect_leaves(sub, path, leaves);
    path.pop_back();
  }
}

// The words after "keshd" that name each leaf, hidden ones included.
std::vector<Words> leaf_paths() {
  std::vector<Words> leaves;
  Words path;
  collect_leaves(full_tree(), path, leaves);
  return leaves;
}

// The commands from the root down to the leaf.
CommandChain chain_of(const Words& path) {
  CommandChain chain{&full_tree()};
  for (const std::string& word : path)
    chain.push_back(chain.back()->find_subcommand(word));
  return chain;
}

// The words of a command line as a POSIX shell splits them: blanks separate
// words, and single or double quotes keep them together.
Words shell_words(std::string_view text) {
  Words words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// The keshd command lines of the leaf's "Example: " paragraphs, without the
// program name; what a pipe feeds keshd is left out.
std::vector<Words> examples_of(const Command& leaf) {
  std::vector<Words> examples;
  constexpr std::string_view kPrefix = "Example: ";
  for (std::string_view paragraph : leaf.paragraphs) {
    if (!paragraph.starts_with(kPrefix)) continue;
    Words words = shell_words(paragraph.substr(kPrefix.size()));
    for (auto pipe = words.begin(); pipe != words.end(); ++pipe) {
      if (*pipe == "|") {
        words.erase(words.begin(), pipe + 1);
        break;
      }
    }
    EXPECT_FALSE(words.empty()) << paragraph;
    if (words.empty()) continue;
    EXPECT_EQ(words.front(), "keshd") << paragraph;
    words.erase(words.begin());
    examples.push_back(std::move(words));
  }
  return examples;
}

std::string value_for(const Arg& arg) {
  switch (arg.kind) {
    case ValueKind::kChoice:
      return std::string(arg.choices.front());
    case ValueKind::kU16:
    case ValueKind::kU32:
    case ValueKind::kU64:
    case ValueKind::kI64:
      return "1";
    default:
      return "x";
  }
}

// The path with, at each level, every argument the level requires.
Words least_command_line(const Words& path) {
  const CommandChain chain = chain_of(path);
  Words words;
  for (std::size_t level = 1; level < chain.size(); ++level) {
    words.emplace_back(chain[level]->name);
    for (const Arg& arg : chain[level]->args) {
      if (!arg.required && !arg.required_unless) continue;
      if (!arg.is_positional()) words.push_back("--" + arg.long_name);
      for (std::size_t i = 0; i < std::max<std::size_t>(arg.min_values, arg.takes_value() ? 1 : 0); ++i)
        words.push_back(value_for(arg));
    }
  }
  return words;
}

std::string shown(const Words& words) {
  std::string text = "keshd";
  for (const std::string& word : words)
    text += " " + word;
  return text;
}

// Parses as the program does, then checks that the command line reached
// `path` and that its command reads it and can run it.
void expect_runs(const Words& path, const Words& words) {
  SCOPED_TRACE(shown(words));
  Words argv{"keshd"};
  argv.insert(argv.end(), words.begin(), words.end());
  argv = keshd::cli::app::normalize_app_args(std::move(argv));

  auto matches = keshd::cli::parse(Cli::command_for(argv), argv);
  ASSERT_TRUE(matches.has_value()) << matches.error().text;
  Words reached;
  for (const Matches* level = matches->subcommand(); level != nullptr; level = level->subcommand())
    reached.push_back(level->name());
  EXPECT_EQ(reached, path);

  auto parsed = Cli::from_matches(*matches);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->name(), path.front());
}

class EveryLeaf : public ::testing::TestWithParam<Words> {};

TEST_P(EveryLeaf, RunsItsExamplesOrItsLeastCommandLine) {
  const Words& path = GetParam();
  const std::vector<Words> examples = examples_of(*chain_of(path).back());
  if (examples.empty()) {
    expect_runs(path, least_command_line(path));
  }
  for (const Words& example : examples)
    expect_runs(path, example);
}

TEST_P(EveryLeaf, PrintsItsHelpAndSucceeds) {
  const Words& path = GetParam();
  Words argv{"keshd"};
  argv.insert(argv.end(), path.begin(), path.end());
  argv.push_back("--help");

  const auto matches = keshd::cli::parse(Cli::command_for(argv), argv);
  ASSERT_FALSE(matches.has_value());
  const ParseError& help = matches.error();
  EXPECT_EQ(help.kind, ParseErrorKind::kDisplayHelp);
  EXPECT_TRUE(help.prints_to_stdout());
  EXPECT_EQ(help.exit_status(), 0);
  // The program's tree for this line and the full tree describe it alike.
  EXPECT_EQ(help.text, keshd::cli::render_help(chain_of(path), keshd::cli::HelpForm::kLong));
}

std::string test_name(const ::testing::TestParamInfo<Words>& info) {
  std::string name;
  for (const std::string& word : info.param) {
    if (!name.empty()) name += '_';
    for (char c : word)
      name += (c == '-') ? '_' : c;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Tree, EveryLeaf, ::testing::ValuesIn(leaf_paths()), test_name);

TEST(CommandTable, NamesEachCommandOnceAndInHelpOrder) {
  const auto table = keshd::cli::command_table();
  const Command& tree = full_tree();
  ASSERT_EQ(tree.subcommands.size(), table.size());
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(names.insert(table[i]->name).second) << table[i]->name;
    EXPECT_EQ(tree.subcommands[i].name, table[i]->name);
    EXPECT_EQ(keshd::cli::find_command(table[i]->name), table[i]);
  }
  EXPECT_EQ(keshd::cli::find_command("help"), nullptr);
}

}  // namespace
