// `keshd git-credential`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/git_credential.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "git-credential";

// Git appends the operation as the last word of the configured helper command, which is why it is
// the positional and everything fixed at configuration time is a named option. A helper set up
// with `--app notes` is started with `--app notes get`, and `get` lands in operation.
Command grammar() {
  return Command(kName,
                 "The credential helper git runs inside an app checkout reached over http(s). Set as "
                 "`credential.helper` by clone; answers git's `get` with the token stored for the app, so an "
                 "agent's plain `git pull` works with nothing persisted")
      .with_arg(Arg::option("app").with_help(
          "App whose repo git is asking about (an imported http(s) repo's stored token). Without it: "
          "per-account "
          "git for the Quorval git host — the agent's or the person's own identity (see `cli::git_account`)"))
      .with_arg(Arg::option("brand").with_help(
          "Brand whose desktop wrote the person's git token. Baked in for a white-label brand; git runs the "
          "helper with no brand in its environment"))
      .with_arg(Arg::option("sock").path())
      .with_arg(Arg::positional("operation")
                    .required_arg()
                    .with_help("`get`, `store` or `erase` — appended by git"));
}

// The three options stay nullopt when they are not given. For app this matters, because leaving it
// out selects the per-account case and must stay distinguishable from any app name. The operation
// is required by the grammar, so it is read as plain text.
GitCredentialArgs read(FieldReader& reader) {
  return {.app = reader.optional_text("app"),
          .brand = reader.optional_text("brand"),
          .sock = reader.optional_path("sock"),
          .operation = reader.text("operation")};
}

Outcome run(const GitCredentialArgs&, const CommandContext&) {
  return not_available(kName);
}

}  // namespace

const CommandSpec git_credential_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<GitCredentialArgs, &read>,
    .run = &run_as<GitCredentialArgs, &run>,
};

}  // namespace keshd::cli::commands
