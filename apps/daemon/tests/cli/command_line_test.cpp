// The command line as a user meets it: the real keshd program, its outputs
// and exit statuses.
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace {

using quorval::testing::RunResult;

// One run of the program: the arguments after its name, the exit status, and the complete text of
// both streams. A stream left empty must really be empty, so each row also proves that nothing
// leaked to the other one.
struct Case {
  std::vector<std::string> args;
  int exit = 0;
  std::string out;
  std::string err;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the failing row, so it
// must stay in the namespace of Case. Words are joined by spaces without quoting: "my app" as one
// argument reads like two.
void PrintTo(const Case& c, std::ostream* os) {
  *os << "keshd";
  for (const std::string& arg : c.args)
    *os << " " << arg;
}

// Base fixture for the tests that start the program. GoogleTest builds a new fixture object for
// each test, so every test and every table row gets its own TempHome.
class CommandLine : public ::testing::Test {
 protected:
  // Starts a fresh process on each call and returns its output, error text and exit status, so
  // nothing carries over in memory between two calls in one test. It is static because it needs
  // nothing from the fixture.
  static RunResult keshd(const std::vector<std::string>& args) {
    // The path of the program comes first, as argv[0]; the caller's arguments follow it unchanged,
    // with no shell to split or expand them.
    std::vector<std::string> argv{KESHD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return quorval::testing::run(argv);
  }

  // Also supplies the directory for the files that the FileOutput tests write.
  quorval::testing::TempHome home_;
};

// Adds the parameter through WithParamInterface because CommandLine already derives from Test;
// TestWithParam would bring in a second Test base.
class ExactOutput : public CommandLine, public ::testing::WithParamInterface<Case> {};

// Shared by all the tables below. Whole streams are compared, so a changed word, key order or
// final newline fails a row.
TEST_P(ExactOutput, PrintsTheTextsAndExitsWithTheStatus) {
  const Case& c = GetParam();
  const RunResult result = keshd(c.args);
  // These are non-fatal checks, so one run reports every mismatch. When a command fails in an
  // unexpected way, the error text and status appear together with the wrong output.
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.exit_code, c.exit);
}

// The envelope for a usage error, as one line on stdout. In the rows below, next is usually a help
// command naming the group and at most one known subcommand word directly after it: "app op wait"
// gives "keshd app op --help", but "app -o table --app x whoami" gives only "keshd app --help". A
// stray word after "app show" gives a corrected command instead, quoted if it holds a space.
std::string invalid_arguments(const std::string& message, const std::string& next) {
  // Both strings are pasted in without JSON escaping, so a message or hint with a double quote or
  // backslash must be written already escaped. The exit value 2 inside the envelope repeats the
  // process status, so a row's exit field has to agree with it.
  return R"({"v":1,"ok":false,"error":{"code":"invalid_arguments","message":")" + message + R"(","next":")" +
         next + R"(","retryable":false,"kind":"invalid","exit":2}})" + "\n";
}

// The answer of a group that parsed its arguments but cannot act on them yet. Only the group name
// is reported: "team secrets clear --force" expects the text for "team". Status 7 and kind
// upstream set it apart from the status 2 of a usage error.
std::string not_available_envelope(const std::string& group) {
  return R"({"v":1,"ok":false,"error":{"code":"daemon_unavailable","message":"keshd )" + group +
         R"( is not available yet","next":null,"retryable":false,"kind":"upstream","exit":7}})" + "\n";
}

// The plain-text form for commands outside the JSON-answering groups, written to stderr. The
// message may span lines: missing arguments are listed below the first line, each indented by two
// spaces, whereas the envelope puts them on the same line after the colon.
std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// The version text is compared in full, so the first two rows have to change whenever the
// program's version does.
INSTANTIATE_TEST_SUITE_P(Version, ExactOutput,
                         ::testing::Values(Case{{"--version"}, 0, "keshd 0.4.1-beta.135\n", ""},
                                           Case{{"-V"}, 0, "keshd 0.4.1-beta.135\n", ""},
                                           // Only the root has a version.
                                           Case{{"start", "--version"},
                                                2,
                                                "",
                                                usage_error("unexpected argument '--version' found",
                                                            "keshd start [OPTIONS]")}));

// Usage errors outside the JSON-answering groups: the parser's own text on
// stderr, status 2.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, ExactOutput,
    ::testing::Values(
        Case{{"bogus"}, 2, "", usage_error("unrecognized subcommand 'bogus'", "keshd <COMMAND>")},
        Case{{"--bogus", "app", "show"},
             2,
             "",
             usage_error("unexpected argument '--bogus' found", "keshd <COMMAND>")},
        Case{{"test-client", "e2e", "abc"},
             2,
             "",
             usage_error("the following required arguments were not provided:\n  <WORKTREE>\n  <PROMPT>",
                         "keshd test-client e2e <TOKEN> <WORKTREE> <PROMPT>")},
        Case{{"test-client", "watch", "--config", "d.toml"},
             2,
             "",
             usage_error("unexpected argument '--config' found", "keshd test-client watch")},
        Case{{"git-ssh"},
             2,
             "",
             usage_error("the following required arguments were not provided:\n  --app <APP>",
                         "keshd git-ssh [OPTIONS] --app <APP> [ARGS]...")},
        Case{{"git-credential", "--app", "a1"},
             2,
             "",
             usage_error("the following required arguments were not provided:\n  <OPERATION>",
                         "keshd git-credential [OPTIONS] <OPERATION>")},
        Case{{"start", "--config"},
             2,
             "",
             usage_error("a value is required for '--config <CONFIG>' but none was supplied",
                         "keshd start [OPTIONS]")},
        Case{
            {"start", "-d", "--daemonize"},
            2,
            "",
            usage_error("the argument '--daemonize' cannot be used multiple times", "keshd start [OPTIONS]")},
        Case{
            {"init", "a", "b"}, 2, "", usage_error("unexpected argument 'b' found", "keshd init [JOIN_URL]")},
        Case{{"help", "bogus"}, 2, "", usage_error("unrecognized subcommand 'bogus'", "keshd <COMMAND>")}));

// Commands whose subsystem comes later parse fully and then say so.
INSTANTIATE_TEST_SUITE_P(
    NotAvailableYet, ExactOutput,
    ::testing::Values(
        Case{{"init"}, 1, "", "Error: init is not available yet\n"},
        Case{{"init", "quorval://invite?token=abc"}, 1, "", "Error: init is not available yet\n"},
        Case{{"manage"}, 1, "", "Error: manage is not available yet\n"},
        Case{{"test-client", "--config", "d.toml", "e2e", "t", "w", "p"},
             1,
             "",
             "Error: test-client is not available yet\n"},
        Case{{"install-pi", "--force"}, 1, "", "Error: install-pi is not available yet\n"},
        Case{{"git-ssh", "--app", "a1", "-o", "SendEnv=GIT_PROTOCOL", "-p", "2222", "host", "cmd"},
             1,
             "",
             "Error: git-ssh is not available yet\n"},
        Case{{"git-credential", "get"}, 1, "", "Error: git-credential is not available yet\n"}));

// The JSON-answering groups answer through their envelope.
INSTANTIATE_TEST_SUITE_P(
    GroupsNotAvailableYet, ExactOutput,
    ::testing::Values(
        Case{{"channel", "-o", "json", "list"}, 7, not_available_envelope("channel"), ""},
        Case{{"channel", "unbind", "kook"}, 7, not_available_envelope("channel"), ""},
        Case{{"channel", "bind", "discord", "--bot-token", "t"}, 7, not_available_envelope("channel"), ""},
        Case{{"team", "secrets", "clear", "--force"}, 7, not_available_envelope("team"), ""},
        Case{{"team", "secrets", "set", "--oss-secret", "x"}, 7, not_available_envelope("team"), ""},
        Case{{"app", "--app", "记账", "show"}, 7, not_available_envelope("app"), ""},
        Case{{"app", "-o", "json", "--id=42", "env", "ls"}, 7, not_available_envelope("app"), ""},
        Case{{"app", "data", "rows", "orders", "--where", "deleted_at", "isNull"},
             7,
             not_available_envelope("app"),
             ""},
        Case{{"app", "agent", "server-actions", "on"}, 7, not_available_envelope("app"), ""},
        Case{{"cron", "add", "日报", "--cron", "0 9 * * 1-5", "--tz", "Asia/Shanghai"},
             7,
             not_available_envelope("cron"),
             ""},
        Case{{"skill", "team", "draft", "cat", "s", "p", "--offset", "5"},
             7,
             not_available_envelope("skill"),
             ""},
        Case{{"role", "put", "code-reviewer", "--file", "-"}, 7, not_available_envelope("role"), ""},
        Case{{"session", "participant", "remove", "s1", "vu"}, 7, not_available_envelope("session"), ""},
        Case{{"member", "whoami"}, 7, not_available_envelope("member"), ""},
        Case{{"workspace", "status"}, 7, not_available_envelope("workspace"), ""},
        Case{{"knowledge", "inbox", "discard", "42"}, 7, not_available_envelope("knowledge"), ""},
        // The output option chooses how the answer is printed.
        Case{{"channel", "ls", "-o", "table"},
             7,
             "error [daemon_unavailable]: keshd channel is not available yet\n",
             ""},
        Case{{"member", "-otable", "whoami"},
             7,
             "error [daemon_unavailable]: keshd member is not available yet\n",
             ""},
        Case{
            {"member", "whoami", "-o", "JSON"},
            2,
            R"json({"v":1,"ok":false,"error":{"code":"invalid_output","message":"-o takes json, table or file:<path> (got \"JSON\")","next":"-o table","retryable":false,"kind":"invalid","exit":2}})json"
            "\n",
            ""},
        Case{
            {"member", "whoami", "--output=file:"},
            2,
            R"json({"v":1,"ok":false,"error":{"code":"invalid_output","message":"-o takes json, table or file:<path> (got \"file:\")","next":"-o table","retryable":false,"kind":"invalid","exit":2}})json"
            "\n",
            ""}));

// Usage errors of the JSON-answering groups: one envelope line on stdout.
INSTANTIATE_TEST_SUITE_P(
    InvalidArguments, ExactOutput,
    ::testing::Values(
        Case{{"channel", "-o", "table"},
             2,
             invalid_arguments("'keshd channel' requires a subcommand but one was not provided",
                               "keshd channel --help"),
             ""},
        Case{{"config", "--config", "/tmp/d.toml"},
             2,
             invalid_arguments("'keshd config' requires a subcommand but one was not provided",
                               "keshd config --help"),
             ""},
        Case{{"role", "--workspace", "/w"},
             2,
             invalid_arguments("'keshd role' requires a subcommand but one was not provided",
                               "keshd role --help"),
             ""},
        Case{{"app", "-o", "table"},
             2,
             invalid_arguments("'keshd app' requires a subcommand but one was not provided",
                               "keshd app --help"),
             ""},
        Case{{"app", "show", "记账"},
             2,
             invalid_arguments("unexpected argument '记账' found", "keshd app show --app 记账"),
             ""},
        Case{{"app", "show", "my app"},
             2,
             invalid_arguments("unexpected argument 'my app' found", "keshd app show --app 'my app'"),
             ""},
        Case{{"app", "--app"},
             2,
             invalid_arguments("unexpected argument '--app' found", "keshd app --help"),
             ""},
        Case{{"app", "--app", "x", "whoami"},
             2,
             invalid_arguments("unexpected argument '--app' found", "keshd app whoami --help"),
             ""},
        Case{{"app", "-o", "table", "--app", "x", "whoami"},
             2,
             invalid_arguments("unexpected argument '--app' found", "keshd app --help"),
             ""},
        Case{{"app", "show", "--bogus"},
             2,
             invalid_arguments("unexpected argument '--bogus' found", "keshd app show --help"),
             ""},
        Case{{"app", "bogus"},
             2,
             invalid_arguments("unrecognized subcommand 'bogus'", "keshd app --help"),
             ""},
        Case{{"app", "show", "--id", "1", "--app", "x"},
             2,
             invalid_arguments("the argument '--id <ID>' cannot be used with '--app <APP>'",
                               "keshd app show --help"),
             ""},
        Case{{"app", "op", "wait"},
             2,
             invalid_arguments("the following required arguments were not provided: <OP>",
                               "keshd app op --help"),
             ""},
        Case{{"app", "agent", "server-actions", "Enable"},
             2,
             invalid_arguments("invalid value 'Enable' for '<STATE>'", "keshd app agent --help"),
             ""},
        Case{{"app", "action", "ack", "a1", "--progress", "--failed"},
             2,
             invalid_arguments("the argument '--progress' cannot be used with '--failed'",
                               "keshd app action --help"),
             ""},
        Case{{"channel", "bind", "email", "--imap-host", "h", "--imap-port", "99999", "--imap-user", "u",
              "--imap-pass", "p", "--smtp-host", "h", "--smtp-port", "25", "--smtp-user", "u", "--smtp-pass",
              "p"},
             2,
             invalid_arguments(
                 "invalid value '99999' for '--imap-port <IMAP_PORT>': expected a whole number from 0 to "
                 "65535",
                 "keshd channel bind --help"),
             ""},
        Case{{"channel", "set", "wecom"},
             2,
             invalid_arguments(
                 "the following required arguments were not provided: --config-file <CONFIG_FILE>",
                 "keshd channel set --help"),
             ""},
        Case{{"channel", "-o", "json", "ls", "-o", "table"},
             2,
             invalid_arguments("the argument '--output <OUTPUT>' cannot be used multiple times",
                               "keshd channel --help"),
             ""},
        Case{{"team", "secrets", "set", "--team-secret-file", "-", "--oss-secret", "x"},
             2,
             invalid_arguments("the argument '--team-secret-file <TEAM_SECRET_FILE>' cannot be used with "
                               "'--team-secret <TEAM_SECRET>'",
                               "keshd team secrets --help"),
             ""},
        Case{{"knowledge", "search"},
             2,
             invalid_arguments("the following required arguments were not provided: <QUERY>...",
                               "keshd knowledge search --help"),
             ""},
        Case{{"knowledge", "read", "r", "--max-chars", "-1"},
             2,
             invalid_arguments("a value is required for '--max-chars <MAX_CHARS>' but none was supplied",
                               "keshd knowledge read --help"),
             ""},
        Case{{"cron", "create", "n", "--at", "a", "--every", "b"},
             2,
             invalid_arguments("the argument '--at <AT>' cannot be used with '--every <EVERY>'",
                               "keshd cron create --help"),
             ""},
        Case{{"cron", "create", "n", "--tz", "UTC"},
             2,
             invalid_arguments("the following required arguments were not provided: --cron <CRON>",
                               "keshd cron create --help"),
             ""},
        Case{{"workspace", "mcp", "--refresh=yes"},
             2,
             invalid_arguments("unexpected value 'yes' for '--refresh' found; no more were expected",
                               "keshd workspace mcp --help"),
             ""}));

class Help : public CommandLine {};

// Running the program bare counts as a usage error, so its status is 2 and stdout stays empty,
// which keeps help text out of a pipe. Asking for the same help with -h is a success on stdout.
TEST_F(Help, NoArgumentsShowTheRootHelpOnStderr) {
  const RunResult bare = keshd({});
  const RunResult asked = keshd({"-h"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  // Ties the two texts together, so the literal checks on asked.out below hold for the bare run as
  // well.
  EXPECT_EQ(bare.err, asked.out);
  EXPECT_EQ(asked.exit_code, 0);
  EXPECT_TRUE(
      asked.out.starts_with("KESH Agent Multiplexer Daemon\n\nUsage: keshd <COMMAND>\n\nCommands:\n  start "))
      << asked.out;
  // The leading newline and the exact spacing match a complete row of the option list, not a
  // mention of the words elsewhere.
  EXPECT_NE(asked.out.find("\n  -V, --version  Print version\n"), std::string::npos) << asked.out;
}

// Applies to groups at any depth, and to test-client as well as the JSON-answering ones. It holds
// only when nothing follows the group: "channel -o table" also lacks a subcommand, but gets an
// invalid_arguments envelope on stdout, as the table above expects.
TEST_F(Help, AGroupGivenNothingShowsItsHelpOnStderr) {
  // The first element spells out its type so that the compiler can deduce the list's element type;
  // the bare braces after it are then converted to the same vector type.
  for (const auto& group : {std::vector<std::string>{"channel"},
                            {"channel", "bind"},
                            {"team", "secrets"},
                            {"app"},
                            {"app", "op"},
                            {"app", "gate", "rule"},
                            {"session", "participant"},
                            {"knowledge", "inbox"},
                            {"test-client"}}) {
    std::vector<std::string> asked = group;
    // The short form is used on purpose: a bare group is expected to match -h, which for some
    // commands differs from --help.
    asked.push_back("-h");
    const RunResult bare = keshd(group);
    // The last word of the path labels a failure, since the loop runs many groups through the same
    // checks.
    EXPECT_EQ(bare.exit_code, 2) << group.back();
    EXPECT_EQ(bare.out, "") << group.back();
    EXPECT_EQ(bare.err, keshd(asked).out) << group.back();
  }
}

TEST_F(Help, TheHelpSubcommandShowsTheLongHelpOfItsPath) {
  // "help start" must equal "start --help", the long form. Comparing two live outputs keeps this
  // check independent of the wording.
  EXPECT_EQ(keshd({"help", "start"}).out, keshd({"start", "--help"}).out);
  // The help word also works inside a group, where the path that follows is relative to it:
  // "channel help set" means "channel set --help".
  const RunResult nested = keshd({"channel", "help", "set"});
  EXPECT_EQ(nested.exit_code, 0);
  EXPECT_EQ(nested.out, keshd({"channel", "set", "--help"}).out);
  // Guards against both outputs being equal but wrong, for example both empty. The usage line
  // names --config-file outside [OPTIONS] because it is required.
  EXPECT_TRUE(
      nested.out.starts_with("Change a channel's settings: a JSON object of fields is merged over the "
                             "current ones and saved by the running daemon, which reloads it\n\n"
                             "Usage: keshd channel set [OPTIONS] --config-file <CONFIG_FILE> <PLATFORM>\n"))
      << nested.out;
}

// Covers a command outside the agent groups, where the two forms differ. The short help prints the
// one-liner without a full stop and goes straight to the usage line.
TEST_F(Help, ShortHelpHasTheOneLinerAndLongHelpTheParagraphs) {
  const RunResult short_help = keshd({"manage", "-h"});
  const RunResult long_help = keshd({"manage", "--help"});
  EXPECT_TRUE(short_help.out.starts_with(
      "Interactive headless configuration (LLM providers + team share secrets)\n\nUsage: keshd manage\n"))
      << short_help.out;
  // The long help ends the one-liner with a full stop and places the paragraphs before the usage
  // line. The agent groups tested next print theirs after the lists instead.
  EXPECT_TRUE(
      long_help.out.starts_with("Interactive headless configuration (LLM providers + team share secrets).\n\n"
                                "For onboarding, use `keshd init`. This menu covers the settings that are "
                                "otherwise easiest from the desktop app or the browser setup UI.\n\n"
                                "Usage: keshd manage\n"))
      << long_help.out;
}

// Here -h and --help give the same text, so the details are not lost to a reader who asks for the
// short form.
TEST_F(Help, AgentGroupsShowTheirDetailsAndExampleAtTheBottom) {
  const RunResult short_help = keshd({"app", "show", "-h"});
  const RunResult long_help = keshd({"app", "show", "--help"});
  EXPECT_EQ(short_help.out, long_help.out);
  // The blank line right after the one-liner, with no full stop, shows that the details were moved
  // away from the top and not copied.
  EXPECT_TRUE(long_help.out.starts_with("One app: settings, checkout, declaration, ahead of live\n\n"))
      << long_help.out;
  // Matching the end of the output proves that the details and the example come last, below the
  // option list, with the example after the details.
  EXPECT_TRUE(long_help.out.ends_with(
      "\n\nWithout --id/--app: the app whose checkout this directory is in. Also lists "
      "the app's running operations. Needs read.\n\n"
      "Example: keshd app show --app 记账\n"))
      << long_help.out;
  // A command with only its one-line description shows no extra text.
  EXPECT_TRUE(keshd({"app", "op", "--help"}).out.ends_with("  -h, --help             Print help\n"));
}

// Hidden names still work when typed: the tables above run "channel list", "channel unbind kook"
// and "channel bind discord" successfully through the parser. Only the listing leaves them out.
TEST_F(Help, HiddenCommandsAliasesAndOptionsAreNotListed) {
  const std::string channel = keshd({"channel", "--help"}).out;
  // A visible command comes first as a control. It proves that the search pattern, a newline, two
  // spaces, the name and a space, does match a row of the list, so the failed searches below mean
  // something.
  EXPECT_NE(channel.find("\n  reload "), std::string::npos) << channel;
  EXPECT_EQ(channel.find("\n  bind "), std::string::npos) << channel;
  EXPECT_EQ(channel.find("\n  list "), std::string::npos) << channel;
  EXPECT_EQ(channel.find("\n  unbind "), std::string::npos) << channel;
  // The newline directly after the description pins the end of the row, so no generated suffix can
  // follow it.
  EXPECT_NE(channel.find("  -o, --output <OUTPUT>  json (default), table, or file:<path>\n"),
            std::string::npos)
      << channel;
  // The description already states the default in its own words, so the parser must not add a
  // second note.
  EXPECT_EQ(channel.find("default: json"), std::string::npos) << channel;

  const std::string secrets_set = keshd({"team", "secrets", "set", "--help"}).out;
  EXPECT_NE(secrets_set.find("--team-secret-file <TEAM_SECRET_FILE>"), std::string::npos) << secrets_set;
  // The space and bracket matter: without them the search would also hit --team-secret-file, which
  // is meant to be listed.
  EXPECT_EQ(secrets_set.find("--team-secret <"), std::string::npos) << secrets_set;
  // Searched without the dashes to catch any mention. The option is still accepted, and the table
  // above expects a conflict involving it to be reported under the name --team-secret.
  EXPECT_EQ(secrets_set.find("oss-secret"), std::string::npos) << secrets_set;

  const std::string app = keshd({"app", "--help"}).out;
  EXPECT_EQ(app.find("\n  reseed "), std::string::npos) << app;
  EXPECT_EQ(app.find("\n  download "), std::string::npos) << app;
  EXPECT_EQ(app.find("\n  list "), std::string::npos) << app;

  const std::string create = keshd({"app", "create", "--help"}).out;
  EXPECT_EQ(create.find("--visibility"), std::string::npos) << create;
  EXPECT_EQ(create.find("--git-remote"), std::string::npos) << create;
}

// The options belong to the group, yet "role ls" has to list them as its own and show [OPTIONS] in
// its usage line. Both --workspace, which the role group takes, and the shared --output are
// checked.
TEST_F(Help, GlobalOptionsAppearInTheHelpOfEverySubcommand) {
  const std::string ls = keshd({"role", "ls", "--help"}).out;
  EXPECT_NE(ls.find("Usage: keshd role ls [OPTIONS]\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("--workspace <WORKSPACE>"), std::string::npos) << ls;
  EXPECT_NE(ls.find("-o, --output <OUTPUT>"), std::string::npos) << ls;
}

// Runs with "-o file:<path>", where the answer goes to a file and stdout carries a short line
// about it.
class FileOutput : public CommandLine {};

TEST_F(FileOutput, WritesTheEnvelopeAndPrintsAReceipt) {
  // The parent directory exists and the file does not, so the program has to create it.
  const std::filesystem::path target = home_.home() / "answer.json";
  const RunResult result = keshd({"member", "whoami", "-o", "file:" + target.string()});
  // The file holds the envelope indented by two spaces and with no final newline, unlike the
  // single line on stdout. The byte count below is taken from this string, so an extra newline
  // would fail both checks.
  const std::string pretty =
      "{\n  \"v\": 1,\n  \"ok\": false,\n  \"error\": {\n    \"code\": \"daemon_unavailable\",\n    "
      "\"message\": "
      "\"keshd member is not available yet\",\n    \"next\": null,\n    \"retryable\": false,\n    \"kind\": "
      "\"upstream\",\n    \"exit\": 7\n  }\n}";
  EXPECT_EQ(keshd::test_files::read_file(target), pretty);
  // The receipt repeats ok and the error, so a caller sees the failure without opening the file.
  // The path is pasted in without JSON escaping, which works as long as the temporary directory's
  // name needs none.
  EXPECT_EQ(
      result.out,
      R"({"v":1,"ok":false,"written":")" + target.string() + R"(","bytes":)" + std::to_string(pretty.size()) +
          R"(,"error":{"code":"daemon_unavailable","message":"keshd member is not available yet","next":null,"retryable":false,"kind":"upstream","exit":7}})"
          "\n");
  // Writing the file succeeded, but the status is still that of the command's own answer.
  EXPECT_EQ(result.exit_code, 7);
}

// The failure to write takes the place of the command's answer: the envelope carries
// output_unwritable and status 2 instead of daemon_unavailable and 7, and goes to stdout because
// the file cannot hold it.
TEST_F(FileOutput, AnUnwritableFileIsReportedAsItsOwnEnvelope) {
  // The directory "missing" is never created, which is what makes the write fail with the system's
  // "No such file or directory" text.
  const std::filesystem::path target = home_.home() / "missing" / "answer.json";
  const RunResult result = keshd({"member", "whoami", "-o", "file:" + target.string()});
  EXPECT_EQ(result.out,
            R"({"v":1,"ok":false,"error":{"code":"output_unwritable","message":"could not write )" +
                target.string() +
                R"(: No such file or directory","next":null,"retryable":false,"kind":"invalid","exit":2}})"
                "\n");
  EXPECT_EQ(result.exit_code, 2);
  // Also shows that the program did not create the missing parent directory and write the file
  // after all.
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
