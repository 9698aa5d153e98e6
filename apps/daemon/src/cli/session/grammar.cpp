/*
 * Builds the command-line grammar of the session group as data: nothing here contacts the daemon
 * or reads a session. Small helpers produce the arguments that several subcommands share, so their
 * names, types and help stay the same wherever they appear. `declare_subcommands` then appends the
 * finished commands to the group it is given, with the nested participant group last.
 */
#include "cli/session/grammar.hpp"

namespace keshd::cli::session {
namespace {

// The identifier `session` is the key under which the parsed value is found, so renaming it here
// affects each subcommand that uses this helper.
Arg session_arg() {
  return Arg::positional("session").required_arg();
}

// The 20 is help text alone: no default is declared on the option, so editing this number does not
// change the page size.
Arg limit_option() {
  return Arg::option("limit").u32().with_help("Page size (default 20)");
}

// Paging works by handing back the `nextCursor` of one reply as `--cursor` of the next call;
// leaving it out starts at the first page.
Arg cursor_option() {
  return Arg::option("cursor").with_help("`nextCursor` from the previous page");
}

// A group of its own below `session`, so the command line needs three words before the arguments:
// `session participant add`. Both subcommands take the session first and the person or agent
// second; swapping the two `with_arg` calls would swap the meaning of the positionals.
Command participant_command() {
  return Command("participant", "Who sits in a session: add or remove people and agents")
      .with_subcommand(Command("add", "Seat a person or agent (id or name) in a session")
                           .with_paragraphs({"Example: keshd session participant add <session-id> vu"})
                           .with_arg(session_arg())
                           .with_arg(Arg::positional("who").required_arg()))
      .with_subcommand(Command("rm", "Take a person or agent (id or name) out of a session")
                           .with_alias("remove")
                           .with_paragraphs({"Example: keshd session participant rm <session-id> vu"})
                           .with_arg(session_arg())
                           .with_arg(Arg::positional("who").required_arg()));
}

}  // namespace

// Appends to `group.subcommands` without clearing it, so a second call on the same group would add
// each command twice.
void declare_subcommands(Command& group) {
  group.subcommands.push_back(Command("ls", "Sessions this agent is in, most recent first")
                                  .with_alias("list")
                                  .with_paragraphs({"Example: keshd session ls --limit 10 -o table"})
                                  .with_arg(Arg::option("kind").with_help("all (default), regular or cron"))
                                  .with_arg(limit_option())
                                  .with_arg(cursor_option()));
  group.subcommands.push_back(Command("show", "One session and who is in it")
                                  .with_paragraphs({"Example: keshd session show <session-id>"})
                                  .with_arg(session_arg()));
  group.subcommands.push_back(
      Command("messages", "A session's messages, newest first")
          .with_paragraphs({"Example: keshd session messages <session-id> --limit 50"})
          .with_arg(session_arg())
          .with_arg(limit_option())
          .with_arg(cursor_option()));
  // `--with` may be repeated to seat several others, while `--agent` names the one that answers by
  // default. In the example, Reviewer answers and vu is seated too.
  group.subcommands.push_back(
      Command("create", "Open a session as this agent, with others seated in it")
          .with_alias("add")
          .with_paragraphs(
              {"To hand work to another agent: create with it as --agent, then `send` the brief. "
               "--with seats people or agents by id or name; repeatable.",
               "Example: keshd session create \"Review the Q3 report\" --agent Reviewer --with vu"})
          .with_arg(Arg::positional("title").required_arg())
          .with_arg(Arg::option("with").repeatable().with_help(
              "Seat this person or agent too (id or name); repeatable"))
          .with_arg(Arg::option("agent").with_help(
              "The agent that answers by default (id or name). Default: this one")));
  // `message` and `message_file` are declared as conflicting, so the text has one source. The
  // conflict refers to the identifier with an underscore, although users type `--message-file`;
  // renaming the option means changing both places.
  group.subcommands.push_back(
      Command("send", "Post a message in a session as this agent")
          .with_paragraphs(
              {"The text from --message, or from --message-file (`-` for stdin) for anything long or "
               "with quotes in it.",
               "Example: keshd session send <session-id> --message \"The brief is in "
               "team-documents/brief.md\""})
          .with_arg(session_arg())
          .with_arg(Arg::option("message").conflicts("message_file"))
          .with_arg(Arg::option("message_file").with_help("Read the message from a file (`-` for stdin)")));
  // `--title` is required because it is the one thing this command can change.
  group.subcommands.push_back(
      Command("update", "Rename a session. A renamed title is kept; generated titles stop")
          .with_alias("edit")
          .with_paragraphs({"Example: keshd session update <session-id> --title \"Q3 review\""})
          .with_arg(session_arg())
          .with_arg(Arg::option("title").required_arg()));
  group.subcommands.push_back(
      Command("archive", "Archive a session: it leaves everyone's list, its history stays")
          .with_paragraphs({"Example: keshd session archive <session-id>"})
          .with_arg(session_arg()));
  group.subcommands.push_back(Command("unarchive", "Bring an archived session back")
                                  .with_paragraphs({"Example: keshd session unarchive <session-id>"})
                                  .with_arg(session_arg()));
  group.subcommands.push_back(participant_command());
}

}  // namespace keshd::cli::session
