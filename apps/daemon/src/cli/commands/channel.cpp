// `keshd channel`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/channel.hpp"

#include <string>

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

// Declares the `channel` group: the argument tree, the code that turns a parse into ChannelArgs,
// and the table entry joining them. Tree and readers agree only through strings, so a subcommand
// or argument id renamed in the grammar must be renamed in the reading code too. Reading follows
// the nesting: read handles the chosen subcommand, and read_channel_bind goes one level deeper for
// `bind`. Each level opens its own FieldReader and passes it to its parent through adopt, which is
// how Cli::from_matches gets to see an error from below.
constexpr std::string_view kName = "channel";

// The id must be a string literal or live as long, because Arg stores only a view of it. The
// option's long name is derived from it: "bot_token" is typed as --bot-token.
Arg text_required(const char* id) {
  return Arg::option(id).required_arg();
}

// One subcommand per platform, each with its own credentials as options. Those declared with a
// plain Arg::option may be left out, and read_channel_bind must read exactly these with
// optional_text. The command stays out of the help but still parses.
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

// The whole group is declared at once, unlike `app`, so declare_deferred has nothing to do for it.
// The aliases "list" and "unbind" exist only here: read compares against "ls" and "rm", so a match
// has to carry the primary name.
Command grammar() {
  return Command(
             kName,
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

// Picks the platform record by the name of the subcommand below `bind`. The names tested are those
// declared in channel_bind_command, so a new platform needs an entry in both functions and a type
// in ChannelBindArgs.
ChannelBindArgs read_channel_bind(FieldReader& bind) {
  ChannelBindArgs args;
  const Matches* sub = bind.subcommand();
  if (sub != nullptr) {
    FieldReader f(*sub);
    const std::string& name = sub->name();
    if (name == "discord") {
      // Designated initializers must follow the order in which the struct declares its members, so
      // reordering those fields means reordering these lines.
      args.platform = ChannelBindArgs::Discord{.bot_token = f.text("bot_token"),
                                               .default_username = f.optional_text("default_username")};
    } else if (name == "wecom") {
      // encoding_aes_key is not required by the grammar, so it is read as optional; the other two
      // are required there.
      args.platform = ChannelBindArgs::Wecom{.bot_id = f.text("bot_id"),
                                             .secret = f.text("secret"),
                                             .encoding_aes_key = f.optional_text("encoding_aes_key")};
    } else if (name == "feishu") {
      args.platform = ChannelBindArgs::Feishu{.app_id = f.text("app_id"), .app_secret = f.text("app_secret")};
    } else if (name == "kook") {
      args.platform = ChannelBindArgs::Kook{.bot_token = f.text("bot_token")};
    } else if (name == "wechat") {
      args.platform = ChannelBindArgs::Wechat{.ilink_account = f.text("ilink_account"),
                                              .ilink_token = f.text("ilink_token")};
    } else if (name == "email") {
      // The two ports are declared with u16() in the grammar and must be read with the matching
      // accessor. 65535 is the largest value that type holds.
      args.platform = ChannelBindArgs::Email{.imap_host = f.text("imap_host"),
                                             .imap_port = f.u16("imap_port"),
                                             .imap_user = f.text("imap_user"),
                                             .imap_pass = f.text("imap_pass"),
                                             .smtp_host = f.text("smtp_host"),
                                             .smtp_port = f.u16("smtp_port"),
                                             .smtp_user = f.text("smtp_user"),
                                             .smtp_pass = f.text("smtp_pass")};
    } else if (name == "seatalk") {
      args.platform =
          ChannelBindArgs::Seatalk{.app_id = f.text("app_id"), .app_secret = f.text("app_secret")};
    } else {
      // The error is recorded on bind, the reader of the level where the word stood, not on the
      // reader of the unknown subcommand.
      bind.unknown_subcommand(name);
    }
    // The nested reader is local, so an error it holds would be lost on return. Adopting comes
    // last, after the fields have been read.
    bind.adopt(f);
  }
  return args;
}

// Fills the record from the group's own option first, then from the chosen subcommand. Errors do
// not stop it: it returns a record in any case, and Cli::from_matches checks the reader's error
// before that record can reach the handler.
ChannelArgs read(FieldReader& reader) {
  ChannelArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  // A missing subcommand has already been recorded as an error by the reader; Cli::from_matches
  // relies on the same rule when it dereferences the error. The partly filled record is therefore
  // never run.
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  const std::string& name = sub->name();
  if (name == "ls") {
    args.action = ChannelArgs::Ls{};
  } else if (name == "show") {
    // The platform is optional for `show` alone, where leaving it out asks for every channel; set,
    // rm and test declare it as required.
    args.action = ChannelArgs::Show{.platform = f.optional_text("platform")};
  } else if (name == "set") {
    // Only the option's text is stored, including the "-" that stands for stdin; no file is opened
    // while arguments are read.
    args.action = ChannelArgs::Set{.platform = f.text("platform"), .config_file = f.text("config_file")};
  } else if (name == "rm") {
    args.action = ChannelArgs::Rm{.platform = f.text("platform")};
  } else if (name == "test") {
    args.action = ChannelArgs::Test{.platform = f.text("platform")};
  } else if (name == "reload") {
    args.action = ChannelArgs::Reload{};
  } else if (name == "bind") {
    // An error two levels down climbs in two steps: read_channel_bind adopts the platform's reader
    // into f, and the adopt below passes f on to the group's reader.
    args.action = read_channel_bind(f);
  } else {
    // Reached only when the grammar declares a subcommand that this chain does not handle, so a
    // forgotten branch ends as an error instead of an empty action.
    reader.unknown_subcommand(name);
  }
  reader.adopt(f);
  return args;
}

Outcome run(const ChannelArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

// ChannelArgs must be named in both read_as and run_as. Different types would still compile, but
// run_as would then find a foreign record and return an error at run time. With answers_json set,
// the group gets the compact help and its usage errors become JSON envelopes.
const CommandSpec channel_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<ChannelArgs, &read>,
    .run = &run_as<ChannelArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
