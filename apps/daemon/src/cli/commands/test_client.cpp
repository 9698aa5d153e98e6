// `keshd test-client`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/test_client.hpp"

#include <string>

#include "cli/command_spec.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "test-client";

// `e2e` takes the token first and then the same two positionals, in the same order, as
// `start-agent`. They are typed in the order declared here, so swapping two with_arg calls changes
// the command line, while read_action looks them up by name.
Command grammar() {
  return Command(kName, "Test: simulate an iOS client — connect to broker, send commands, watch events")
      .with_arg(Arg::option("config").path().with_help("Config file path (uses same daemon.toml)"))
      .with_subcommand(Command("watch", "Watch all events from the daemon (subscribe to all topics)"))
      .with_subcommand(Command("start-agent", "Send a StartAgent command")
                           .with_arg(Arg::positional("worktree").required_arg())
                           .with_arg(Arg::positional("prompt").required_arg()))
      .with_subcommand(Command("announce", "Send a PeerAnnounce (authenticate with token)")
                           .with_arg(Arg::positional("token").required_arg()))
      .with_subcommand(Command("e2e", "Full E2E: announce → start agent → watch events (single connection)")
                           .with_arg(Arg::positional("token").required_arg())
                           .with_arg(Arg::positional("worktree").required_arg())
                           .with_arg(Arg::positional("prompt").required_arg()));
}

// Turns the subcommand into one alternative of the action. `start-agent` with `wt` and `fix it`
// gives StartAgent with worktree `wt` and prompt `fix it`; for `e2e` the token is taken as well.
TestClientAction read_action(FieldReader& reader) {
  const Matches* sub = reader.subcommand();
  // An empty TestClientAction holds Watch, the variant's first alternative.
  if (sub == nullptr) return {};
  FieldReader fields(*sub);
  TestClientAction action;
  // A reference into the matches behind `sub`, not a copy, so it must not outlive them.
  const std::string& name = sub->name();
  if (name == "watch") {
    action.action = TestClientAction::Watch{};
  } else if (name == "start-agent") {
    action.action =
        TestClientAction::StartAgent{.worktree = fields.text("worktree"), .prompt = fields.text("prompt")};
  } else if (name == "announce") {
    action.action = TestClientAction::Announce{.token = fields.text("token")};
  } else if (name == "e2e") {
    action.action = TestClientAction::E2e{
        .token = fields.text("token"), .worktree = fields.text("worktree"), .prompt = fields.text("prompt")};
  } else {
    reader.unknown_subcommand(name);
  }
  reader.adopt(fields);
  return action;
}

// The config belongs to the command itself and is read here; the same reader then goes to
// read_action, which descends into the subcommand.
TestClient read(FieldReader& reader) {
  TestClient test_client{.config = reader.optional_path("config")};
  test_client.action = read_action(reader);
  return test_client;
}

// Takes the error path of not_available: the Outcome carries `test-client is not available yet`
// and nothing is written to the context's streams, so the parsed action and config go unused.
Outcome run(const TestClient&, const CommandContext&) {
  return not_available(kName);
}

}  // namespace

const CommandSpec test_client_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<TestClient, &read>,
    .run = &run_as<TestClient, &run>,
};

}  // namespace keshd::cli::commands
