// `keshd git-ssh`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/git_ssh.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "git-ssh";

// The positional takes trailing values because git puts its own ssh arguments after the configured
// command. For `--app notes -p 2222 host cmd`, the app is ours and the rest, from `-p` on, belongs
// in args in the same order.
Command grammar() {
  return Command(kName,
                 "The `ssh` git runs inside an app checkout. Set as `core.sshCommand` by seed/clone; fetches "
                 "a JIT "
                 "Gitea deploy key from the daemon per connection so an agent's plain `git push` works with "
                 "nothing persisted")
      .with_arg(Arg::option("app").required_arg().with_help(
          "App whose repo this connection is for. Baked into `core.sshCommand`"))
      .with_arg(Arg::option("sock").path())
      .with_arg(Arg::positional("args").trailing_values().with_help(
          "git's own ssh arguments — host, `-o` flags, and the remote command. `trailing_var_arg` keeps "
          "git's "
          "leading `-o`/`-p` flags from being parsed as ours"));
}

// Keeps the tail as separate strings and not one joined line. Git passes the whole remote command
// as a single argument with spaces in it, and joining would lose that boundary.
GitSshArgs read(FieldReader& reader) {
  return {.app = reader.text("app"), .sock = reader.optional_path("sock"), .args = reader.list("args")};
}

Outcome run(const GitSshArgs&, const CommandContext&) {
  return not_available(kName);
}

}  // namespace

const CommandSpec git_ssh_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<GitSshArgs, &read>,
    .run = &run_as<GitSshArgs, &run>,
};

}  // namespace keshd::cli::commands
