// From an argument list to the records the commands receive.
#include <expected>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "cli/commands/app.hpp"
#include "cli/commands/channel.hpp"
#include "cli/commands/config.hpp"
#include "cli/commands/git_credential.hpp"
#include "cli/commands/git_ssh.hpp"
#include "cli/commands/init.hpp"
#include "cli/commands/knowledge.hpp"
#include "cli/commands/member.hpp"
#include "cli/commands/role.hpp"
#include "cli/commands/setup.hpp"
#include "cli/commands/start.hpp"
#include "cli/commands/team.hpp"
#include "cli/commands/test_client.hpp"
#include "cli/commands/update.hpp"
#include "cli/commands/workspace.hpp"
#include "cli/parser.hpp"

namespace {

using keshd::cli::Cli;
using keshd::cli::ParseError;
using keshd::cli::ParseErrorKind;

// Puts the program name in front, because both the tree builder and the parser are handed the list
// with it. A grammar error comes back unchanged; otherwise from_matches turns the matches into the
// typed record, so a test sees either a Cli or the ParseError that stopped it.
std::expected<Cli, ParseError> parse_cli(std::vector<std::string> args) {
  args.insert(args.begin(), "keshd");
  // The program parses with the tree that declares only the named groups.
  auto matches = keshd::cli::parse(Cli::command_for(args), args);
  if (!matches) return std::unexpected(matches.error());
  return Cli::from_matches(*matches);
}

// A copy, so the record outlives the parse it came from.
template <typename T>
T command_of(const std::expected<Cli, ParseError>& parsed) {
  // A failed parse is recorded with ADD_FAILURE, which does not stop the test, and an empty record
  // is returned so the caller can go on. T must therefore be default-constructible, and checks
  // after this point may fail as a consequence of the first failure.
  if (!parsed) {
    ADD_FAILURE() << parsed.error().text;
    return T{};
  }
  // A null pointer means the arguments parsed well but to a different command; the failure message
  // then names the command that was chosen.
  const T* record = parsed->record<T>();
  if (record == nullptr) {
    ADD_FAILURE() << "parsed as keshd " << parsed->name();
    return T{};
  }
  return *record;
}

// Expects the parse to fail and hands back the kind of error.
ParseErrorKind failure_of(std::vector<std::string> args) {
  auto parsed = parse_cli(std::move(args));
  EXPECT_FALSE(parsed.has_value());
  // error() may not be read on a parse that succeeded, so kRecordMismatch stands in there. No test
  // here expects that kind, so such a caller fails its own comparison too.
  return parsed ? ParseErrorKind::kRecordMismatch : parsed.error().kind;
}

// The lean tree must list as many top-level groups as the full one, but fill in the subcommands of
// just the group in the arguments. For `keshd cron ls` that is cron; app, skill and session still
// report that they have subcommands while their lists stay empty.
TEST(CommandTree, DeclaresOnlyTheGroupsTheArgumentsName) {
  const keshd::cli::Command full = Cli::command();
  const std::vector<std::string> args = {"keshd", "cron", "ls"};
  const keshd::cli::Command lean = Cli::command_for(args);
  ASSERT_EQ(lean.subcommands.size(), full.subcommands.size());
  for (const char* group : {"app", "cron", "skill", "session"}) {
    const keshd::cli::Command* in_full = full.find_subcommand(group);
    const keshd::cli::Command* in_lean = lean.find_subcommand(group);
    // Fatal on purpose: the next lines dereference the pointer.
    ASSERT_NE(in_lean, nullptr) << group;
    EXPECT_TRUE(in_lean->has_subcommands()) << group;
    // The string_view makes this compare text; two const char pointers would compare addresses.
    if (std::string_view(group) == "cron") {
      EXPECT_EQ(in_lean->subcommands.size(), in_full->subcommands.size());
      EXPECT_EQ(in_lean->deferred_subcommands, nullptr);
    } else {
      EXPECT_TRUE(in_lean->subcommands.empty()) << group;
    }
    // Without this, an empty list in the lean tree would prove nothing, as the group might have no
    // subcommands in the full tree either.
    EXPECT_FALSE(in_full->subcommands.empty()) << group;
  }
}

TEST(DaemonCommands, FlagsAndOptionalValuesLandInTheirFields) {
  // command_of returns by value, and binding the result to a const reference keeps that temporary
  // alive to the end of the scope. The same pattern is used throughout these tests.
  const auto& start =
      command_of<keshd::cli::commands::Start>(parse_cli({"start", "-d", "--config", "/tmp/d.toml"}));
  EXPECT_TRUE(start.daemonize);
  EXPECT_EQ(start.config, std::filesystem::path("/tmp/d.toml"));

  // An option that was not given must stay without a value, so the command can tell it apart from
  // one that was.
  const auto& plain = command_of<keshd::cli::commands::Start>(parse_cli({"start"}));
  EXPECT_FALSE(plain.daemonize);
  EXPECT_FALSE(plain.config.has_value());

  EXPECT_FALSE(command_of<keshd::cli::commands::Init>(parse_cli({"init"})).join_url.has_value());

  const auto& update =
      command_of<keshd::cli::commands::Update>(parse_cli({"update", "--check", "--force", "--no-restart"}));
  EXPECT_TRUE(update.check && update.force && update.no_restart);
  EXPECT_TRUE(command_of<keshd::cli::commands::Setup>(parse_cli({"setup", "--print-only"})).print_only);
}

TEST(DaemonCommands, TestClientActions) {
  // `--config` belongs to test-client and is given before the action; the three words after `e2e`
  // fill token, worktree and prompt by position.
  const auto& e2e = command_of<keshd::cli::commands::TestClient>(
      parse_cli({"test-client", "--config", "d.toml", "e2e", "tok", "/w", "go"}));
  EXPECT_EQ(e2e.config, std::filesystem::path("d.toml"));
  const auto& action = std::get<keshd::cli::TestClientAction::E2e>(e2e.action.action);
  EXPECT_EQ(action.token, "tok");
  EXPECT_EQ(action.worktree, "/w");
  EXPECT_EQ(action.prompt, "go");
  // One word fills the token and leaves worktree and prompt without values, which is a missing
  // argument and not a default.
  EXPECT_EQ(failure_of({"test-client", "e2e", "abc"}), ParseErrorKind::kMissingRequired);
}

TEST(OutputOption, IsGlobalAndDefaultsToJson) {
  // Five spellings of one option: before and after the subcommand, with the value as its own word,
  // after `=`, and attached to the short letter. In `-o=table` the equals sign is dropped, so the
  // value is `table`. The first list has to name its type, since the element type of the whole
  // braced list is deduced from it.
  for (const auto& args : {std::vector<std::string>{"channel", "ls", "-o", "table"},
                           {"channel", "-o", "table", "ls"},
                           {"channel", "--output=table", "ls"},
                           {"channel", "-otable", "ls"},
                           {"channel", "ls", "-o=table"}}) {
    const auto& channel = command_of<keshd::cli::ChannelArgs>(parse_cli(args));
    EXPECT_EQ(channel.output, "table") << args.back();
    EXPECT_TRUE(std::holds_alternative<keshd::cli::ChannelArgs::Ls>(channel.action));
  }
  EXPECT_EQ(command_of<keshd::cli::ChannelArgs>(parse_cli({"channel", "ls"})).output, "json");
  EXPECT_EQ(command_of<keshd::cli::MemberArgs>(parse_cli({"member", "whoami", "-o", "table"})).output,
            "table");
  // The value is passed on unchecked; the printer judges it.
  EXPECT_EQ(command_of<keshd::cli::MemberArgs>(parse_cli({"member", "whoami", "-o", ""})).output, "");
}

TEST(Aliases, RunTheCommandTheyStandFor) {
  // An alias must produce the same record type as the main name, so the commands themselves need
  // no knowledge of aliases. Here `list` gives Ls.
  EXPECT_TRUE(std::holds_alternative<keshd::cli::ChannelArgs::Ls>(
      command_of<keshd::cli::ChannelArgs>(parse_cli({"channel", "list"})).action));
  EXPECT_EQ(std::get<keshd::cli::ChannelArgs::Rm>(
                command_of<keshd::cli::ChannelArgs>(parse_cli({"channel", "unbind", "kook"})).action)
                .platform,
            "kook");
  EXPECT_EQ(std::get<keshd::cli::ConfigArgs::Show>(
                command_of<keshd::cli::ConfigArgs>(parse_cli({"config", "get", "update.auto"})).action)
                .key,
            "update.auto");
  EXPECT_TRUE(std::holds_alternative<keshd::cli::ConfigArgs::Rm>(
      command_of<keshd::cli::ConfigArgs>(parse_cli({"config", "unset", "update.channel"})).action));
  // Aliases work at deeper levels and for options too: `clear` selects SecretsRm inside Secrets,
  // and `--force` sets its `yes` field.
  const auto& team = command_of<keshd::cli::TeamArgs>(parse_cli({"team", "secrets", "clear", "--force"}));
  EXPECT_TRUE(
      std::get<keshd::cli::TeamArgs::SecretsRm>(std::get<keshd::cli::TeamArgs::Secrets>(team.action).action)
          .yes);

  // `put` gives Set. A lone `-` after `--file` is taken as the value, not as the start of an
  // option.
  const auto& role =
      command_of<keshd::cli::RoleArgs>(parse_cli({"role", "put", "code-reviewer", "--file", "-"}));
  const auto& set = std::get<keshd::cli::RoleArgs::Set>(role.action);
  EXPECT_EQ(set.slug, "code-reviewer");
  EXPECT_EQ(set.file, "-");
  EXPECT_TRUE(std::holds_alternative<keshd::cli::WorkspaceArgs::Show>(
      command_of<keshd::cli::WorkspaceArgs>(parse_cli({"workspace", "status"})).action));

  // The lambda's deduced return type is a plain value, so the Inbox is copied out. Returning a
  // reference would leave it pointing into the KnowledgeArgs temporary, which is gone once the
  // lambda returns.
  const auto inbox = [](std::vector<std::string> args) {
    return std::get<keshd::cli::KnowledgeArgs::Inbox>(
        command_of<keshd::cli::KnowledgeArgs>(parse_cli(args)).action);
  };
  const auto propose = inbox({"knowledge", "inbox", "create", "--title", "T", "--file", "p.md"});
  EXPECT_EQ(std::get<keshd::cli::KnowledgeArgs::InboxPropose>(propose.action).title, "T");
  EXPECT_EQ(
      std::get<keshd::cli::KnowledgeArgs::InboxRm>(inbox({"knowledge", "inbox", "discard", "42"}).action).id,
      "42");
}

// Checks that these option spellings are parsed and that their values reach the expected fields.
TEST(HiddenNames, AreAcceptedOnTheCommandLine) {
  const auto channel =
      command_of<keshd::cli::ChannelArgs>(parse_cli({"channel", "bind", "discord", "--bot-token", "t"}));
  const auto& bind = std::get<keshd::cli::ChannelBindArgs>(channel.action);
  EXPECT_EQ(std::get<keshd::cli::ChannelBindArgs::Discord>(bind.platform).bot_token, "t");

  // Both spellings fill the single field team_secret. They count as one option, which is why the
  // Grammar cases below expect kUsedTwice when both are given together.
  for (const char* spelling : {"--team-secret", "--oss-secret"}) {
    const auto& team =
        command_of<keshd::cli::TeamArgs>(parse_cli({"team", "secrets", "set", spelling, "s3cret"}));
    const auto& set = std::get<keshd::cli::TeamArgs::SecretsSet>(
        std::get<keshd::cli::TeamArgs::Secrets>(team.action).action);
    EXPECT_EQ(set.team_secret, "s3cret") << spelling;
  }
}

// For the config and role groups the path option may stand on either side of the subcommand and
// lands in the same field of the group's record. This is not so for each command: the Grammar
// cases refuse `--config` after `test-client watch`.
TEST(GlobalPathOptions, AreAcceptedBeforeOrAfterTheSubcommand) {
  for (const auto& args : {std::vector<std::string>{"config", "--config", "/tmp/d.toml", "ls"},
                           {"config", "ls", "--config", "/tmp/d.toml"}}) {
    EXPECT_EQ(command_of<keshd::cli::ConfigArgs>(parse_cli(args)).config,
              std::filesystem::path("/tmp/d.toml"));
  }
  for (const auto& args :
       {std::vector<std::string>{"role", "--workspace", "/w", "ls"}, {"role", "ls", "--workspace", "/w"}}) {
    EXPECT_EQ(command_of<keshd::cli::RoleArgs>(parse_cli(args)).workspace, std::filesystem::path("/w"));
  }
}

// Parsing of git-ssh's own options stops at the first word that is not one of them. After `--app
// a1` that word is `-o`, so it and what follows are kept word for word and in order, and the
// remote command with its space remains one element.
TEST(GitHelpers, SshTakesEverythingAfterItsOwnOptionsAsArguments) {
  const auto& ssh = command_of<keshd::cli::GitSshArgs>(parse_cli(
      {"git-ssh", "--app", "a1", "-o", "SendEnv=GIT_PROTOCOL", "-p", "2222", "host", "git-upload-pack 'x'"}));
  EXPECT_EQ(ssh.app, "a1");
  EXPECT_EQ(ssh.args, (std::vector<std::string>{"-o", "SendEnv=GIT_PROTOCOL", "-p", "2222", "host",
                                                "git-upload-pack 'x'"}));

  // No words after the options is accepted by the grammar and gives an empty list.
  EXPECT_TRUE(command_of<keshd::cli::GitSshArgs>(parse_cli({"git-ssh", "--app", "a1"})).args.empty());

  // Once git's arguments began, nothing is ours any more.
  const auto& late = command_of<keshd::cli::GitSshArgs>(
      parse_cli({"git-ssh", "--sock", "/s", "--app", "a1", "host", "--help"}));
  // `--sock` and `--app` come before `host` and are read as options. `--help` comes after it, so
  // it is passed along in args instead of ending the parse with kDisplayHelp.
  EXPECT_EQ(late.sock, std::filesystem::path("/s"));
  EXPECT_EQ(late.args, (std::vector<std::string>{"host", "--help"}));
}

TEST(GitHelpers, CredentialOperationAndOptionalApp) {
  const auto& plain = command_of<keshd::cli::GitCredentialArgs>(parse_cli({"git-credential", "get"}));
  // The three optionals are tested together: if one of them held a value, the expression would be
  // true and the check would fail.
  EXPECT_FALSE(plain.app || plain.brand || plain.sock);
  EXPECT_EQ(plain.operation, "get");
  const auto& app =
      command_of<keshd::cli::GitCredentialArgs>(parse_cli({"git-credential", "--app", "a1", "store"}));
  EXPECT_EQ(app.app, "a1");
  EXPECT_EQ(app.operation, "store");
}

TEST(Knowledge, ListsAndNumbers) {
  // The query collects words until an option begins, so `渠道` and `接入` become two elements and
  // `--limit` is not swallowed. The record is a copy, and `search` refers into it, so `knowledge`
  // must outlive it.
  const auto knowledge = command_of<keshd::cli::KnowledgeArgs>(
      parse_cli({"knowledge", "search", "渠道", "接入", "--limit", "5"}));
  const auto& search = std::get<keshd::cli::KnowledgeArgs::Search>(knowledge.action);
  EXPECT_EQ(search.query, (std::vector<std::string>{"渠道", "接入"}));
  EXPECT_EQ(search.limit, 5u);
  EXPECT_FALSE(search.path_prefix.has_value());

  // The range named in the help is applied later, not by the grammar.
  for (const char* limit : {"0", "100", "4294967295"}) {
    EXPECT_TRUE(parse_cli({"knowledge", "search", "x", "--limit", limit}).has_value()) << limit;
  }
  // No `--max-chars` means no value at all, not zero.
  EXPECT_FALSE(std::get<keshd::cli::KnowledgeArgs::Read>(
                   command_of<keshd::cli::KnowledgeArgs>(parse_cli({"knowledge", "read", "kb:1"})).action)
                   .max_chars.has_value());
}

// One command line and whether the grammar should take it. A refusal must also be about a value,
// as the test body below checks.
struct ValueCase {
  std::vector<std::string> args;
  bool accepted;
};

// gtest finds this through argument-dependent lookup, so it must stay in the same namespace as
// ValueCase. A failing case is then shown as the command line that caused it instead of as raw
// bytes.
void PrintTo(const ValueCase& c, std::ostream* os) {
  *os << "keshd";
  for (const std::string& arg : c.args)
    *os << " " << arg;
}

class Values : public ::testing::TestWithParam<ValueCase> {};

TEST_P(Values, AreCheckedAgainstTheirKind) {
  const auto parsed = parse_cli(GetParam().args);
  EXPECT_EQ(parsed.has_value(), GetParam().accepted) << (parsed ? "" : parsed.error().text);
  // The second condition keeps error() from being read when a case that should fail was accepted;
  // the expectation above has already reported that.
  if (!GetParam().accepted && !parsed) {
    const auto kind = parsed.error().kind;
    // Limiting the kinds keeps a refused case honest: a misspelt option in its arguments would
    // also fail to parse, but with a kind that is not in this pair.
    EXPECT_TRUE(kind == ParseErrorKind::kInvalidValue || kind == ParseErrorKind::kMissingValue)
        << parsed.error().text;
  }
}

// Supplies the other IMAP and SMTP options with fixed values, so that the IMAP port is the one
// part that differs between cases and decides the outcome.
std::vector<std::string> email_with_imap_port(const std::string& port) {
  return {"channel", "bind",        "email", "--imap-host", "h", "--imap-port", port, "--imap-user",
          "u",       "--imap-pass", "p",     "--smtp-host", "h", "--smtp-port", "25", "--smtp-user",
          "u",       "--smtp-pass", "p"};
}

// Most cases sit at the edge of a type: 65535 passes and 65536 fails for a 16-bit port, and
// 18446744073709551615, the largest 64-bit unsigned value, passes while one more fails. Signs,
// trailing letters, fractions and an empty string are refused, so `+5` is not read as 5. Named
// values are case-sensitive: `off` passes, `Off` does not. Port 0 is accepted by the grammar.
INSTANTIATE_TEST_SUITE_P(
    Numbers, Values,
    ::testing::Values(
        ValueCase{email_with_imap_port("0"), true}, ValueCase{email_with_imap_port("65535"), true},
        ValueCase{email_with_imap_port("65536"), false}, ValueCase{email_with_imap_port("-1"), false},
        ValueCase{email_with_imap_port("993x"), false}, ValueCase{email_with_imap_port(""), false},
        ValueCase{{"knowledge", "search", "x", "--limit", "4294967296"}, false},
        ValueCase{{"knowledge", "search", "x", "--limit", "+5"}, false},
        ValueCase{{"app", "logs", "--limit", "18446744073709551615"}, true},
        ValueCase{{"app", "logs", "--limit", "18446744073709551616"}, false},
        ValueCase{{"skill", "team", "install", "s", "--version", "3"}, true},
        ValueCase{{"skill", "team", "install", "s", "--version", "3.5"}, false},
        ValueCase{{"app", "agent", "server-actions", "off"}, true},
        ValueCase{{"app", "agent", "server-actions", "Off"}, false},
        // A path may not be empty.
        ValueCase{{"start", "--config", ""}, false}, ValueCase{{"app", "checkout", "move", ""}, false}));

// A command line that must fail, with the exact kind of error it must give.
struct ErrorCase {
  std::vector<std::string> args;
  ParseErrorKind kind;
};

// The same hook as for ValueCase: it must share ErrorCase's namespace for gtest to find it.
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << "keshd";
  for (const std::string& arg : c.args)
    *os << " " << arg;
}

class Failures : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Failures, AreOfTheirKind) {
  // failure_of reports an unexpected success by itself, so this line only has to compare kinds.
  EXPECT_EQ(failure_of(GetParam().args), GetParam().kind);
}

// Some kinds depend on small differences. `channel` alone asks for help, but with `-o table` it is
// a missing subcommand; `team -o json secrets` is help again, as nothing follows `secrets`. An
// option given once before and once after the subcommand counts as used twice. `--where` takes two
// or three values, so in `--where deleted_at isNull orders` it swallows `orders` and the table is
// missing, while one value alone is a wrong count.
INSTANTIATE_TEST_SUITE_P(
    Grammar, Failures,
    ::testing::Values(
        ErrorCase{{}, ParseErrorKind::kHelpForMissingCommand},
        ErrorCase{{"--help"}, ParseErrorKind::kDisplayHelp},
        ErrorCase{{"channel", "ls", "-h"}, ParseErrorKind::kDisplayHelp},
        ErrorCase{{"--version"}, ParseErrorKind::kDisplayVersion},
        ErrorCase{{"channel"}, ParseErrorKind::kHelpForMissingCommand},
        ErrorCase{{"channel", "-o", "table"}, ParseErrorKind::kMissingSubcommand},
        ErrorCase{{"team", "-o", "json", "secrets"}, ParseErrorKind::kHelpForMissingCommand},
        ErrorCase{{"bogus"}, ParseErrorKind::kUnrecognizedSubcommand},
        ErrorCase{{"channel", "ls", "extra"}, ParseErrorKind::kUnknownArgument},
        ErrorCase{{"start", "--config", "a", "--config", "b"}, ParseErrorKind::kUsedTwice},
        ErrorCase{{"channel", "-o", "json", "ls", "--output", "table"}, ParseErrorKind::kUsedTwice},
        ErrorCase{{"team", "secrets", "set", "--team-secret", "a", "--oss-secret", "b"},
                  ParseErrorKind::kUsedTwice},
        ErrorCase{{"team", "secrets", "set", "--oss-secret", "a", "--team-secret-file", "-"},
                  ParseErrorKind::kConflict},
        ErrorCase{{"app", "create", "n", "--from-git", "u", "--no-checkout"}, ParseErrorKind::kConflict},
        ErrorCase{{"app", "access", "revoke"}, ParseErrorKind::kMissingRequired},
        ErrorCase{{"app", "env", "set", "K", "V", "--value", "V"}, ParseErrorKind::kConflict},
        ErrorCase{{"app", "env", "set", "K", "--file", "f"}, ParseErrorKind::kMissingRequired},
        ErrorCase{{"cron", "create", "n", "--channel", "wecom"}, ParseErrorKind::kMissingRequired},
        ErrorCase{{"app", "data", "rows", "--where", "deleted_at", "isNull", "orders"},
                  ParseErrorKind::kMissingRequired},
        ErrorCase{{"app", "data", "rows", "t", "--where", "a"}, ParseErrorKind::kWrongValueCount},
        ErrorCase{{"member", "--bogus"}, ParseErrorKind::kUnknownArgument},
        ErrorCase{{"test-client", "watch", "--config", "d.toml"}, ParseErrorKind::kUnknownArgument},
        ErrorCase{{"update", "--force=1"}, ParseErrorKind::kUnexpectedValue},
        ErrorCase{{"help", "channel", "nope"}, ParseErrorKind::kUnrecognizedSubcommand}));

// Either way the selector is stored with the group, not with the verb: it is read from the
// `checkout` matches, and `where` is found one level below.
TEST(AppGroups, TakeTheAppSelectorBeforeOrAfterTheVerb) {
  for (const auto& args : {std::vector<std::string>{"app", "checkout", "--app", "记账", "where"},
                           {"app", "checkout", "where", "--app", "记账"}}) {
    const auto& app = command_of<keshd::cli::AppArgs>(parse_cli(args));
    ASSERT_EQ(app.action.name(), "checkout");
    EXPECT_EQ(app.action.value("app"), "记账");
    // Must stop the test on null, since the next line dereferences the pointer.
    ASSERT_NE(app.action.subcommand(), nullptr);
    EXPECT_EQ(app.action.subcommand()->name(), "where");
  }
}

TEST(AppGroups, RepeatedOptionsKeepEveryUseInOrder) {
  const auto& app = command_of<keshd::cli::AppArgs>(parse_cli(
      {"app", "data", "rows", "orders", "--where", "a", "eq", "1", "--where", "b", "isNull", "--desc"}));
  // A reference into `app`, valid while that record lives.
  const keshd::cli::Matches& rows = *app.action.subcommand();
  // uses() keeps one inner list per occurrence, so the three words of the first `--where` and the
  // two of the second stay apart. A single flat list could not show where one condition ends.
  EXPECT_EQ(rows.uses("where"), (std::vector<std::vector<std::string>>{{"a", "eq", "1"}, {"b", "isNull"}}));
  EXPECT_TRUE(rows.flag("desc"));
  EXPECT_EQ(rows.value("table"), "orders");

  const auto& roles = command_of<keshd::cli::AppArgs>(parse_cli(
      {"app", "gate", "rule", "add", "/admin", "--auth", "required", "--roles", "a,b", "--roles", "c"}));
  // Two steps down from `gate`: first `rule`, then its verb. The command line said `add`, but
  // name() gives the main name, `set`.
  const keshd::cli::Matches& set = *roles.action.subcommand()->subcommand();
  EXPECT_EQ(set.name(), "set");
  // values() joins the uses into one list in order and does not split at commas, so `a,b` remains
  // one element.
  EXPECT_EQ(set.values("roles"), (std::vector<std::string>{"a,b", "c"}));
}

// After `--`, a word that begins with dashes is a plain positional value. The separator itself is
// dropped, and `--odd-name` becomes `who`.
TEST(DoubleDash, EndsTheOptions) {
  const auto& member = command_of<keshd::cli::MemberArgs>(parse_cli({"member", "show", "--", "--odd-name"}));
  EXPECT_EQ(std::get<keshd::cli::MemberArgs::Show>(member.action).who, "--odd-name");
}

}  // namespace
