/*
 * Walks the argument list once from left to right, then checks the result as a whole. step() sends
 * a word to the long-option, short-option, subcommand or positional handler, which consumes it by
 * moving `next_` and records it in the Matches of the level it belongs to. A chosen subcommand
 * adds a level, and later words are read against that command, with global options still looked up
 * in the levels above. A handler returns a ParseError to end the parse, which is also how help and
 * version requests leave. Conflicts, required arguments and defaults wait until the words are used
 * up.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "cli/help.hpp"

namespace keshd::cli {
namespace {

// A word that can stand as an option's value: anything but an option.
bool is_value_word(std::string_view word) {
  // An empty word counts as a value too, so `--name ""` gets as far as the value checks.
  return word == "-" || !word.starts_with("-");
}

template <typename T>
bool parses_as(std::string_view text) {
  if (text.empty()) return false;
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Both tests are needed: for "12x" from_chars succeeds but stops at the "x", so `ptr` falls
  // short of the end.
  return ec == std::errc{} && ptr == end;
}

bool parses_as_unsigned(std::string_view text, std::uint64_t max) {
  // from_chars would take a leading "-" for signed types only; unsigned
  // texts are plain decimal digits.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The number is read as 64 bits and then held against `max`: "70000" parses but is refused for a
  // maximum of 65535. A text too large for 64 bits already fails through `ec`.
  return ec == std::errc{} && ptr == end && value <= max;
}

// Why a value does not fit its argument; nothing when it does.
std::optional<std::string> value_problem(const Arg& arg, std::string_view value) {
  switch (arg.kind) {
    case ValueKind::kFlag:
    case ValueKind::kText:
    case ValueKind::kPath:
      return std::nullopt;
    case ValueKind::kU16:
      if (parses_as_unsigned(value, std::numeric_limits<std::uint16_t>::max())) return std::nullopt;
      return ": expected a whole number from 0 to 65535";
    case ValueKind::kU32:
      if (parses_as_unsigned(value, std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
      return ": expected a whole number from 0 to 4294967295";
    case ValueKind::kU64:
      if (parses_as_unsigned(value, std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
      return ": expected a whole number from 0 to 18446744073709551615";
    case ValueKind::kI64:
      // As an option's value, a negative number has to be attached, as in `--n=-5`, because
      // is_value_word() turns down a separate word that starts with "-".
      if (!value.starts_with("+") && parses_as<std::int64_t>(value)) return std::nullopt;
      return ": expected a whole number from -9223372036854775808 to 9223372036854775807";
    case ValueKind::kChoice: {
      const auto matches = [&value](std::string_view choice) { return choice == value; };
      if (std::any_of(arg.choices.begin(), arg.choices.end(), matches) ||
          std::any_of(arg.hidden_choices.begin(), arg.hidden_choices.end(), matches)) {
        return std::nullopt;
      }
      std::string listed;
      // Hidden choices are accepted above but left out of the list shown to the user.
      for (std::string_view choice : arg.choices) {
        if (!listed.empty()) listed += ", ";
        listed += choice;
      }
      return "\n  [possible values: " + listed + "]";
    }
  }
  return std::nullopt;
}

// `levels_` points into `root_matches_`, so a Parser must not be copied or moved once built;
// parse() uses a temporary and calls run() once. `argv_` is a reference and has to outlive the
// parser.
class Parser {
 public:
  Parser(const Command& root, const std::vector<std::string>& argv)
      : argv_(argv), root_matches_(std::string(root.name)) {
    levels_.push_back(Level{.command = &root, .matches = &root_matches_});
  }

  std::expected<Matches, ParseError> run() {
    // Index 0 is the program name. A handler that returns without an error must have moved
    // `next_`, or this loop would not end.
    for (next_ = 1; next_ < argv_.size();) {
      if (auto failed = step(); failed) return std::unexpected(std::move(*failed));
    }
    // Comes before the other checks so that a bare group gets its help rather than a complaint
    // about a missing argument.
    if (auto failed = check_subcommand_chosen(); failed) return std::unexpected(std::move(*failed));
    for (const Level& level : levels_) {
      if (auto failed = check_conflicts(level); failed) return std::unexpected(std::move(*failed));
      if (auto failed = check_required(level); failed) return std::unexpected(std::move(*failed));
    }
    fill_defaults();
    return std::move(root_matches_);
  }

 private:
  // One command on the path from the root to the deepest subcommand chosen so far. Below the root,
  // `matches` points into the parent's Matches and stays valid because a parent chooses its
  // subcommand only once.
  struct Level {
    const Command* command = nullptr;
    Matches* matches = nullptr;
    // Set once a word is accepted while this level is the current one. It separates a bare group,
    // which gets its help, from one that was given something, which gets an error.
    bool anything_after = false;
    std::size_t next_positional = 0;
  };

  // An option and the level that declares it. For a global option that level can lie above the
  // current one, and the use is recorded there.
  struct Found {
    const Arg* arg = nullptr;
    std::size_t level = 0;
  };

  using Failure = std::optional<ParseError>;

  Level& current() { return levels_.back(); }
  const Level& current() const { return levels_.back(); }

  CommandChain chain() const {
    CommandChain commands;
    for (const Level& level : levels_)
      commands.push_back(level.command);
    return commands;
  }

  // The usage line describes the deepest command reached, even when the argument at fault belongs
  // to a level above it.
  ParseError failure(ParseErrorKind kind, const std::string& message, std::string offending = {}) const {
    ParseError error{.kind = kind, .offending = std::move(offending)};
    error.text = "error: " + message + "\n\nUsage: " + usage_line(chain()) +
                 "\n\nFor more information, try '--help'.\n";
    return error;
  }

  ParseError help_request(const CommandChain& commands, HelpForm form) const {
    return ParseError{.kind = ParseErrorKind::kDisplayHelp, .text = render_help(commands, form)};
  }

  // One word (or an option with its values) of the command line.
  Failure step() {
    const std::string& word = argv_[next_];
    // Once a trailing argument has begun, its words are taken as they are, so even "--" and
    // "--help" become values. This test therefore has to come first.
    if (trailing_) return take_positional(word);
    if (!only_positionals_ && word == "--") {
      only_positionals_ = true;
      current().anything_after = true;
      ++next_;
      return std::nullopt;
    }
    if (!only_positionals_ && word.size() > 2 && word.starts_with("--")) return take_long(word);
    // A lone "-" is too short for this test and goes on as a subcommand name or a positional
    // value.
    if (!only_positionals_ && word.size() > 1 && word.starts_with("-")) return take_short(word);
    // After "--" a word is no longer tried as a subcommand, even where the command has some.
    if (!only_positionals_ && current().command->has_subcommands()) return take_subcommand(word);
    return take_positional(word);
  }

  std::optional<Found> find_long(std::string_view name) const {
    // Searched from the innermost level outwards, so a command's own option hides a global one of
    // the same name above it. Above the current level, options that are not global are passed
    // over.
    for (std::size_t level = levels_.size(); level-- > 0;) {
      const bool own = level + 1 == levels_.size();
      for (const Arg& arg : levels_[level].command->args) {
        if (arg.is_positional() || (!own && !arg.global)) continue;
        const bool alias = std::find(arg.hidden_long_aliases.begin(), arg.hidden_long_aliases.end(), name) !=
                           arg.hidden_long_aliases.end();
        if (arg.long_name == name || alias) return Found{&arg, level};
      }
    }
    return std::nullopt;
  }

  std::optional<Found> find_short(char c) const {
    for (std::size_t level = levels_.size(); level-- > 0;) {
      const bool own = level + 1 == levels_.size();
      for (const Arg& arg : levels_[level].command->args) {
        if (arg.short_name != c || (!own && !arg.global)) continue;
        return Found{&arg, level};
      }
    }
    return std::nullopt;
  }

  bool at_root() const { return levels_.size() == 1; }

  const Arg* trailing_positional() const {
    for (const Arg& arg : current().command->args) {
      if (arg.trailing) return &arg;
    }
    return nullptr;
  }

  // A word the command does not know starts the trailing values, where the
  // command has them; otherwise it is an error.
  Failure unknown_option(const std::string& word, const std::string& shown) {
    if (trailing_positional() != nullptr) return take_positional(word);
    return failure(ParseErrorKind::kUnknownArgument, "unexpected argument '" + shown + "' found", shown);
  }

  Failure take_long(const std::string& word) {
    const std::size_t equals = word.find('=');
    // For `--output=table`, `equals` is 8, so the name is the 6 characters from index 2 and the
    // value starts at index 9. `--output=` yields an empty inline value, which still counts as one
    // and keeps the next word from being taken.
    const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = word.substr(equals + 1);

    // Tested before the lookup, so a declared option cannot replace --help. The --version test
    // below is a fallback, reached when the lookup finds nothing.
    if (name == "help") return help_request(chain(), HelpForm::kLong);
    const std::optional<Found> found = find_long(name);
    if (!found) {
      if (name == "version" && at_root() && current().command->version) return version_request();
      return unknown_option(word, "--" + name);
    }
    current().anything_after = true;
    ++next_;
    return take_option(*found, std::move(inline_value));
  }

  Failure take_short(const std::string& word) {
    // Flags are recorded and the scan goes on, while the first option that takes a value claims
    // the rest of the word. With flags a and b and an option o, `-abox` records a and b and gives
    // o the value "x".
    for (std::size_t i = 1; i < word.size(); ++i) {
      const char c = word[i];
      const std::optional<Found> found = find_short(c);
      if (!found) {
        // Unlike --help, -h is a fallback: a declared option with that letter wins.
        if (c == 'h') return help_request(chain(), HelpForm::kShort);
        if (c == 'V' && at_root() && current().command->version) return version_request();
        return unknown_option(word, std::string("-") + c);
      }
      current().anything_after = true;
      if (!found->arg->takes_value()) {
        if (auto failed = record_flag(*found); failed) return failed;
        continue;
      }
      // The rest of the word is the value: `-otable` and `-o=table`.
      std::string rest = word.substr(i + 1);
      // One "=" at most is dropped, so `-o==x` gives "=x". An empty rest means no inline value,
      // and take_option() turns to the words that follow.
      if (rest.starts_with("=")) rest.erase(0, 1);
      ++next_;
      return take_option(*found, rest.empty() ? std::nullopt : std::optional<std::string>(rest));
    }
    ++next_;
    return std::nullopt;
  }

  ParseError version_request() const {
    return ParseError{.kind = ParseErrorKind::kDisplayVersion,
                      .text = render_version(*levels_.front().command)};
  }

  Failure check_not_repeated(const Found& found) const {
    // The question goes to the level that owns the option, so a global option used before and
    // again after a subcommand's name counts as repeated.
    if (found.arg->multiple || !levels_[found.level].matches->given(found.arg->id)) return std::nullopt;
    return failure(ParseErrorKind::kUsedTwice,
                   "the argument '" + arg_display(*found.arg) + "' cannot be used multiple times");
  }

  Failure record_flag(const Found& found) {
    if (auto failed = check_not_repeated(found); failed) return failed;
    levels_[found.level].matches->add_use(found.arg->id, Matches::Use{.order = order_++});
    return std::nullopt;
  }

  // An option whose word has been consumed; takes its values from the word
  // itself or from the words after it.
  Failure take_option(const Found& found, std::optional<std::string> inline_value) {
    const Arg& arg = *found.arg;
    const std::string shown = arg_display(arg);
    if (!arg.takes_value()) {
      if (inline_value) {
        return failure(ParseErrorKind::kUnexpectedValue, "unexpected value '" + *inline_value + "' for '" +
                                                             shown + "' found; no more were expected");
      }
      return record_flag(found);
    }
    if (auto failed = check_not_repeated(found); failed) return failed;

    std::vector<std::string> values;
    if (inline_value) {
      values.push_back(std::move(*inline_value));
    } else {
      // Takes words up to `max_values` and stops early at one that looks like an option. An inline
      // value is not extended this way, so an option that needs two values fails the count check
      // when written with "=".
      while (values.size() < arg.max_values && next_ < argv_.size() && is_value_word(argv_[next_])) {
        values.push_back(argv_[next_++]);
      }
    }
    if (values.empty()) {
      return failure(ParseErrorKind::kMissingValue,
                     "a value is required for '" + shown + "' but none was supplied");
    }
    if (values.size() < arg.min_values) {
      return failure(ParseErrorKind::kWrongValueCount,
                     "'" + shown + "' takes at least " + std::to_string(arg.min_values) + " values but got " +
                         std::to_string(values.size()));
    }
    for (const std::string& value : values) {
      // An empty path is refused as if it were missing, while an empty text value passes.
      if (arg.kind == ValueKind::kPath && value.empty()) {
        return failure(ParseErrorKind::kMissingValue,
                       "a value is required for '" + shown + "' but none was supplied");
      }
      if (auto problem = value_problem(arg, value); problem) {
        return failure(ParseErrorKind::kInvalidValue,
                       "invalid value '" + value + "' for '" + shown + "'" + *problem);
      }
    }
    levels_[found.level].matches->add_use(arg.id,
                                          Matches::Use{.values = std::move(values), .order = order_++});
    return std::nullopt;
  }

  Failure take_subcommand(const std::string& word) {
    const Command& command = *current().command;
    current().anything_after = true;
    ++next_;
    // A subcommand that the tree itself calls `help` takes precedence over the built-in one.
    if (word == "help" && command.find_subcommand(word) == nullptr) return help_subcommand();
    const Command* sub = command.find_subcommand(word);
    if (sub == nullptr) {
      return failure(ParseErrorKind::kUnrecognizedSubcommand, "unrecognized subcommand '" + word + "'", word);
    }
    Matches& sub_matches = current().matches->choose_subcommand(std::string(sub->name));
    levels_.push_back(Level{.command = sub, .matches = &sub_matches});
    return std::nullopt;
  }

  // `help <path>`: the long help of the command the names lead to.
  Failure help_subcommand() {
    // `next_` already stands after the word `help`. With no further words, the help shown is that
    // of the current command.
    CommandChain commands = chain();
    for (; next_ < argv_.size(); ++next_) {
      const std::string& word = argv_[next_];
      const Command* sub = commands.back()->find_subcommand(word);
      if (sub == nullptr) {
        return failure(ParseErrorKind::kUnrecognizedSubcommand, "unrecognized subcommand '" + word + "'",
                       word);
      }
      commands.push_back(sub);
    }
    return help_request(commands, HelpForm::kLong);
  }

  Failure take_positional(const std::string& word) {
    Level& level = current();
    level.anything_after = true;
    std::vector<const Arg*> positionals;
    for (const Arg& arg : level.command->args) {
      if (arg.is_positional()) positionals.push_back(&arg);
    }
    if (level.next_positional >= positionals.size()) {
      return failure(ParseErrorKind::kUnknownArgument, "unexpected argument '" + word + "' found", word);
    }
    const Arg& arg = *positionals[level.next_positional];
    if (arg.kind == ValueKind::kPath && word.empty()) {
      return failure(ParseErrorKind::kMissingValue,
                     "a value is required for '" + arg_display(arg) + "' but none was supplied");
    }
    if (auto problem = value_problem(arg, word); problem) {
      return failure(ParseErrorKind::kInvalidValue,
                     "invalid value '" + word + "' for '" + arg_display(arg) + "'" + *problem);
    }
    // A repeatable positional gathers its words in one use: for `a b c` the first word creates the
    // use and the other two are appended. given() makes sure there is a use to append to.
    if (arg.multiple && level.matches->given(arg.id)) {
      level.matches->add_value_to_last_use(arg.id, word);
    } else {
      level.matches->add_use(arg.id, Matches::Use{.values = {word}, .order = order_++});
    }
    // A repeatable positional is never stepped past, so one declared after it would receive no
    // words.
    if (!arg.multiple) ++level.next_positional;
    if (arg.trailing) trailing_ = true;
    ++next_;
    return std::nullopt;
  }

  Failure check_subcommand_chosen() const {
    const Level& last = levels_.back();
    // If the deepest level has subcommands, none was chosen, since choosing one would have added a
    // level.
    if (!last.command->has_subcommands()) return std::nullopt;
    if (!last.anything_after) {
      return ParseError{.kind = ParseErrorKind::kHelpForMissingCommand,
                        .text = render_help(chain(), HelpForm::kShort)};
    }
    std::string names;
    for (const Command& sub : last.command->subcommands) {
      if (!sub.hidden) names += std::string(sub.name) + ", ";
    }
    names += "help";
    return failure(ParseErrorKind::kMissingSubcommand,
                   "'" + command_path(chain()) + "' requires a subcommand but one was not provided\n" +
                       "  [subcommands: " + names + "]");
  }

  Failure check_conflicts(const Level& level) const {
    const std::vector<std::string> given = level.matches->given_in_order();
    // Pairs are visited in order of first use, so the message names the earlier argument first.
    // Arguments are compared within one level, not across levels.
    for (std::size_t i = 0; i < given.size(); ++i) {
      const Arg* first = level.command->find_arg(given[i]);
      for (std::size_t j = i + 1; j < given.size(); ++j) {
        const Arg* second = level.command->find_arg(given[j]);
        if (first == nullptr || second == nullptr || !conflict(*first, *second)) continue;
        return failure(ParseErrorKind::kConflict, "the argument '" + arg_display(*first) +
                                                      "' cannot be used with '" + arg_display(*second) + "'");
      }
    }
    return std::nullopt;
  }

  static bool conflict(const Arg& a, const Arg& b) {
    const auto names = [](const Arg& x, const Arg& y) {
      return std::find(x.conflicts_with.begin(), x.conflicts_with.end(), y.id) != x.conflicts_with.end();
    };
    // The first test keeps two arguments without a group from counting as members of the same one.
    // Elsewhere, naming the conflict on one side is enough.
    const bool same_group = a.exclusive_group && a.exclusive_group == b.exclusive_group;
    return names(a, b) || names(b, a) || same_group;
  }

  Failure check_required(const Level& level) const {
    const Command& command = *level.command;
    const Matches& matches = *level.matches;
    std::vector<std::string> missing;
    // An argument can be missing on its own account and also because another one needs it; it is
    // listed once.
    const auto add = [&missing](const Arg& arg) {
      const std::string shown = arg_display(arg);
      if (std::find(missing.begin(), missing.end(), shown) == missing.end()) missing.push_back(shown);
    };
    for (const Arg& arg : command.args) {
      if (matches.given(arg.id)) continue;
      // given() ignores defaults, so a default value does not satisfy a requirement.
      if (arg.required || (arg.required_unless && !matches.given(*arg.required_unless))) add(arg);
    }
    for (const Arg& arg : command.args) {
      if (!matches.given(arg.id)) continue;
      for (std::string_view needed : arg.requires_args) {
        const Arg* other = command.find_arg(needed);
        if (other != nullptr && !matches.given(needed)) add(*other);
      }
    }
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const std::string& shown : missing)
      message += "\n  " + shown;
    return failure(ParseErrorKind::kMissingRequired, message);
  }

  void fill_defaults() {
    for (Level& level : levels_) {
      for (const Arg& arg : level.command->args) {
        // set_default() leaves an id alone when it already has an entry. The default's text does
        // not pass through value_problem(), so the tree must hold one that fits the argument's
        // kind.
        if (arg.default_value) level.matches->set_default(arg.id, std::string(*arg.default_value));
      }
    }
  }

  const std::vector<std::string>& argv_;
  Matches root_matches_;
  std::vector<Level> levels_;
  std::size_t next_ = 1;
  // One counter serves every level, so uses recorded at different levels still have distinct
  // positions.
  std::size_t order_ = 0;
  bool only_positionals_ = false;
  bool trailing_ = false;
};

}  // namespace

std::expected<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& argv) {
  return Parser(root, argv).run();
}

}  // namespace keshd::cli
