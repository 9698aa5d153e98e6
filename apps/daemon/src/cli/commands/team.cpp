// `keshd team`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/team.hpp"

#include <utility>

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "team";

// Split out of grammar because `secrets` has a level of its own: `set`, `show` and `rm` are
// subcommands of a subcommand, which read has to unpack with a third reader.
Command team_secrets_command() {
  return Command("secrets", "Provision the secrets a headless daemon cannot obtain on its own")
      .with_paragraphs(
          {"The team secret seals this machine's copy of the team's secrets and decrypts team files "
           "uploaded before sync switched to plaintext (ADR-0008). Sync itself does not need it. It is "
           "user-held and has no server-side copy, so a headless install can only be handed one here."})
      .with_subcommand(
          Command(
              "set",
              "Set the team secret (64 hex chars), read from a file or stdin so it never sits on a command "
              "line. Restart the daemon afterwards")
              .with_paragraphs(
                  {"Example: printf %s \"$SECRET\" | keshd team secrets set --team-secret-file -"})
              .with_arg(
                  Arg::option("team_id").with_help("Team to write. Defaults to `team_id` from daemon.toml"))
              .with_arg(Arg::option("team_secret_file")
                            .with_help("File holding the team secret (`-` for stdin)")
                            .conflicts("team_secret"))
              .with_arg(Arg::option("team_secret")
                            .hidden_arg()
                            .with_hidden_alias("oss-secret")
                            .with_help("The secret itself. Kept for old scripts; prefer --team-secret-file")))
      .with_subcommand(Command("show", "Which secrets are set. Values are masked")
                           .with_paragraphs({"Example: keshd team secrets show"})
                           .with_arg(Arg::option("team_id")))
      .with_subcommand(Command("rm", "Remove all stored secrets for a team")
                           .with_alias("clear")
                           .with_paragraphs({"Example: keshd team secrets rm --yes"})
                           .with_arg(Arg::option("team_id"))
                           .with_arg(Arg::flag("yes").with_hidden_alias("force").with_help(
                               "Required: this cannot be undone")));
}

Command grammar() {
  return Command(kName, "Team share: sync now, and the secrets a headless daemon needs")
      .with_arg(output_option())
      .with_subcommand(team_secrets_command())
      .with_subcommand(
          Command("sync",
                  "Sync the team's shared folder (knowledge, documents) now: upload local changes, "
                  "download remote ones, and report what happened")
              .with_paragraphs({"Needs `keshd start` running.", "Example: keshd team sync"}));
}

// Walks down up to three levels: `reader` for the group, `f` for `sync` or `secrets`, `v` for the
// verb below `secrets`. For `keshd team secrets rm --yes` they see `secrets`, then `rm`, then an
// unset team_id and yes = true.
TeamArgs read(FieldReader& reader) {
  TeamArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  // The record then holds the first alternative at both levels, Secrets with an empty SecretsSet,
  // so this default cannot be told apart from a `set` given without options.
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  if (sub->name() == "sync") {
    args.action = TeamArgs::Sync{};
  } else if (sub->name() == "secrets") {
    // Filled in a local first and moved into the action below, once the verb has been dealt with.
    TeamArgs::Secrets secrets;
    // The verb may be null; the action then stays at SecretsSet with its three fields unset.
    if (const Matches* verb = f.subcommand(); verb != nullptr) {
      FieldReader v(*verb);
      if (verb->name() == "set") {
        // The grammar lets `team_secret_file` and `team_secret` exclude each other, so at most one
        // is set. The file is kept as text, since `-` means stdin, and is not opened here. An
        // omitted team id stays unset; the default from daemon.toml is not filled in at this
        // point.
        secrets.action = TeamArgs::SecretsSet{.team_id = v.optional_text("team_id"),
                                              .team_secret_file = v.optional_text("team_secret_file"),
                                              .team_secret = v.optional_text("team_secret")};
      } else if (verb->name() == "show") {
        secrets.action = TeamArgs::SecretsShow{.team_id = v.optional_text("team_id")};
      } else if (verb->name() == "rm") {
        // `--yes` is a plain flag in the grammar, so leaving it out still parses and shows up here
        // as yes = false. The alias `clear` has no branch of its own and has to arrive as `rm`.
        secrets.action = TeamArgs::SecretsRm{.team_id = v.optional_text("team_id"), .yes = v.flag("yes")};
      } else {
        // Reported on `f`, the reader that owns the verb's level, whereas an unknown group
        // subcommand below goes to `reader`.
        f.unknown_subcommand(verb->name());
      }
    }
    args.action = std::move(secrets);
  } else {
    reader.unknown_subcommand(sub->name());
  }
  reader.adopt(f);
  return args;
}

// Neither action is carried out: `sync` and the `secrets` verbs all get the same envelope, and no
// secret is read, stored or removed here.
Outcome run(const TeamArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

const CommandSpec team_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<TeamArgs, &read>,
    .run = &run_as<TeamArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
