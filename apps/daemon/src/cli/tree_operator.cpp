// The operator commands: channel bindings, configuration values, the team
// share and the two helpers git runs inside app checkouts.
#include "cli/tree.hpp"

namespace keshd::cli {
namespace {

// Shorthand for a required option that is given by name, not by position. It returns the Arg by
// value, so a caller can go on chaining, as `.u16()` does for the ports and `.with_help()` for
// `--config-file`.
Arg text_required(const char* id) {
  return Arg::option(id).required_arg();
}

// Hidden from help but still parsed, so old scripts keep working. Each credential a platform
// cannot do without is its own required flag, which makes a missing one a parse error; only
// `default_username` and `encoding_aes_key` may be left out. The mail ports are 16-bit numbers:
// 993 fits, while 70000 is over the limit of 65535. `wechatpad` has no subcommand here, although
// `channel_command()` lists it, so it is configured through `set`.
Command channel_bind_command() {
  return Command("bind",
                 "Old spelling of `set` with per-platform flags (secrets on the command line). Use `set "
                 "--config-file -`")
      .hidden_command()
      .with_subcommand(Command("discord", "Bind a Discord bot")
                           .with_arg(text_required("bot_token"))
                           .with_arg(Arg::option("default_username")))
      .with_subcommand(Command("wecom", "Bind a WeCom bot")
                           .with_arg(text_required("bot_id"))
                           .with_arg(text_required("secret"))
                           .with_arg(Arg::option("encoding_aes_key")))
      .with_subcommand(Command("feishu", "Bind a Feishu app")
                           .with_arg(text_required("app_id"))
                           .with_arg(text_required("app_secret")))
      .with_subcommand(Command("kook", "Bind a Kook bot").with_arg(text_required("bot_token")))
      .with_subcommand(Command("wechat", "Bind a WeChat (iLink) account")
                           .with_arg(text_required("ilink_account"))
                           .with_arg(text_required("ilink_token")))
      .with_subcommand(Command("email", "Bind an Email (IMAP/SMTP) channel")
                           .with_args({text_required("imap_host"), text_required("imap_port").u16(),
                                       text_required("imap_user"), text_required("imap_pass"),
                                       text_required("smtp_host"), text_required("smtp_port").u16(),
                                       text_required("smtp_user"), text_required("smtp_pass")}))
      .with_subcommand(Command("seatalk", "Bind a SeaTalk Open Platform bot")
                           .with_arg(text_required("app_id"))
                           .with_arg(text_required("app_secret")));
}

// The secret can come from a file or, for old scripts, from the command line. The two conflict, so
// one call cannot name two sources, and neither is marked required because either may stand alone.
// The grammar takes the value as plain text and does not check its length: 64 hex characters stand
// for 32 bytes. The example uses `printf %s` because it adds no newline, whereas `echo` would send
// 65 characters. The hidden aliases `oss-secret` and `force` keep older spellings parsing without
// showing them in help.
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

}  // namespace

// Shared by the channel, config and team commands, each of which gets its own copy. Being global,
// it is also accepted after a subcommand, which the examples rely on: in `keshd channel ls -o
// table` the option is declared on `channel` but written after `ls`. The value is declared as free
// text, since `file:<path>` has an open-ended part that a fixed list of choices could not cover.
Arg output_option() {
  return Arg::option("output")
      .with_short('o')
      .global_arg()
      .with_default("json", false)
      .with_help("json (default), table, or file:<path>");
}

// The platform is optional only for `show`, where leaving it out means every channel; `set`, `rm`
// and `test` require it, so a forgotten name cannot be taken to mean all of them. It is declared
// as plain text, and the platform names are repeated in the command description and in the help of
// `show`, so a new platform has to be added in both. `set` merges: sending `{"enabled": false}`
// changes that one field and leaves the others as they were. The aliases `list` and `unbind` are
// alternative spellings of `ls` and `rm`.
Command channel_command() {
  return Command(
             "channel",
             "Channel bindings (discord, wecom, feishu, kook, wechat, wechatpad, email, seatalk): ls, show, "
             "set, rm, test, reload")
      .with_arg(output_option())
      .with_subcommand(Command("ls", "Every channel: enabled or not, which credentials are stored")
                           .with_alias("list")
                           .with_paragraphs({"Example: keshd channel ls -o table"}))
      .with_subcommand(
          Command("show",
                  "One channel's settings (or every channel's), from the team's team.toml. It holds no "
                  "credentials: `secretsSet` names the stored ones")
              .with_paragraphs({"Example: keshd channel show wecom"})
              .with_arg(Arg::positional("platform")
                            .with_help("discord, wecom, feishu, kook, wechat, wechatpad, email, seatalk")))
      .with_subcommand(
          Command("set",
                  "Change a channel's settings: a JSON object of fields is merged over the current ones and "
                  "saved "
                  "by the running daemon, which reloads it")
              .with_paragraphs(
                  {"Credentials go in the same object; they are stored encrypted, never in team.toml. Pass "
                   "it on "
                   "stdin (`--config-file -`) so a secret never sits on a command line. `{\"enabled\": "
                   "false}` "
                   "turns a channel off. Field names are those `keshd channel show` prints.",
                   "Example: echo '{\"enabled\":true}' | keshd channel set wecom --config-file -"})
              .with_arg(Arg::positional("platform").required_arg())
              .with_arg(
                  text_required("config_file").with_help("JSON object of fields to change (`-` for stdin)")))
      .with_subcommand(Command("rm", "Remove a channel: its settings and its stored credentials")
                           .with_alias("unbind")
                           .with_paragraphs({"Example: keshd channel rm kook"})
                           .with_arg(Arg::positional("platform").required_arg()))
      .with_subcommand(
          Command("test", "Whether a channel is configured and enabled, and which credentials are stored")
              .with_paragraphs({"Example: keshd channel test wecom"})
              .with_arg(Arg::positional("platform").required_arg()))
      .with_subcommand(Command("reload", "Make the running daemon re-read its channel config")
                           .with_paragraphs({"Example: keshd channel reload"}))
      .with_subcommand(channel_bind_command());
}

// Both options are global, so `--config` may follow the subcommand, as in `keshd config ls
// --config x.toml`. A dotted key names a table and a field: `update.auto` is `auto` under
// `[update]`. The type of a value follows from how it is written: `false` is stored as a boolean
// and `8` as an integer, while a bare word such as `hello` is no TOML literal and becomes a
// string. To store the text 8, the quotes must survive the shell, as in `'"8"'`.
Command config_command() {
  return Command("config", "daemon.toml and team.toml values by dotted key: ls, show, set, rm")
      .with_arg(output_option())
      .with_arg(Arg::option("config").path().global_arg().with_help(
          "Config file path. Defaults to `~/.keshd/daemon.toml`"))
      .with_subcommand(Command("path", "The config file path that would be used"))
      .with_subcommand(Command("ls",
                               "Every scalar value by dotted key (daemon.toml and the team's team.toml). "
                               "Credentials show as \"(set)\"; `show <key>` reads one")
                           .with_alias("list")
                           .with_paragraphs({"Example: keshd config ls -o table"}))
      .with_subcommand(Command("show", "One value by dotted key")
                           .with_alias("get")
                           .with_paragraphs({"Example: keshd config show update.auto"})
                           .with_arg(Arg::positional("key").required_arg()))
      .with_subcommand(
          Command("set",
                  "Set one value by dotted key. Values are parsed as TOML literals; invalid literals "
                  "are written as strings")
              .with_paragraphs({"Example: keshd config set update.auto false"})
              .with_arg(Arg::positional("key").required_arg())
              .with_arg(Arg::positional("value").required_arg()))
      .with_subcommand(Command("rm", "Remove one value by dotted key")
                           .with_alias("unset")
                           .with_paragraphs({"Example: keshd config rm update.channel"})
                           .with_arg(Arg::positional("key").required_arg()));
}

// The output option is declared once at the top and, being global, also reaches the nested level,
// as in `keshd team secrets show -o table`. `sync` takes no arguments because the running daemon
// does the work.
Command team_command() {
  return Command("team", "Team share: sync now, and the secrets a headless daemon needs")
      .with_arg(output_option())
      .with_subcommand(team_secrets_command())
      .with_subcommand(
          Command("sync",
                  "Sync the team's shared folder (knowledge, documents) now: upload local changes, "
                  "download remote ones, and report what happened")
              .with_paragraphs({"Needs `keshd start` running.", "Example: keshd team sync"}));
}

// Git appends its own arguments to the configured command, so ours must come first and everything
// after them has to pass through unread. With `git-ssh --app a1 -p 2222 host cmd`, `--app a1` is
// ours and `-p 2222 host cmd` lands in `args`. Without trailing values, `-p` would be looked up as
// an option of this command and the connection would fail. `args` takes all that remains, so it
// has to stay the last positional. The app is required because git's arguments do not carry it.
Command git_ssh_command() {
  return Command("git-ssh",
                 "The `ssh` git runs inside an app checkout. Set as `core.sshCommand` by seed/clone; fetches "
                 "a JIT "
                 "Gitea deploy key from the daemon per connection so an agent's plain `git push` works with "
                 "nothing persisted")
      .with_arg(text_required("app").with_help(
          "App whose repo this connection is for. Baked into `core.sshCommand`"))
      .with_arg(Arg::option("sock").path())
      .with_arg(Arg::positional("args").trailing_values().with_help(
          "git's own ssh arguments — host, `-o` flags, and the remote command. `trailing_var_arg` keeps "
          "git's "
          "leading `-o`/`-p` flags from being parsed as ours"));
}

// Git appends the operation as the last word, so a helper configured with `--app a1` is run as
// `git-credential --app a1 get`. `store` and `erase` must parse as well, because git calls the
// same helper after a login has been accepted or refused. `--app` is optional here, unlike in
// `git_ssh_command()`: its absence is meaningful and selects the per-account identity. The brand
// has to be an argument because the environment git passes on does not name it.
Command git_credential_command() {
  return Command("git-credential",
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

}  // namespace keshd::cli
