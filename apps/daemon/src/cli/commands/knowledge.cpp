// `keshd knowledge`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/knowledge.hpp"

#include <string>

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "knowledge";

// Kept apart from grammar() because the inbox is a group of its own, with a second level of verbs.
// read_inbox() mirrors this level, so a verb or argument added here needs a matching branch there.
Command knowledge_inbox_command() {
  return Command("inbox", "The review inbox: pages proposed for the vault")
      .with_subcommand(Command("ls", "Pages waiting for review")
                           .with_alias("list")
                           .with_paragraphs({"Example: keshd knowledge inbox ls"}))
      .with_subcommand(Command("show", "One proposed page, with its text")
                           .with_paragraphs({"Example: keshd knowledge inbox show <id>"})
                           .with_arg(Arg::positional("id").required_arg()))
      .with_subcommand(
          Command("propose",
                  "Propose a page for the vault from a Markdown file. It waits in the inbox; nothing is "
                  "written to "
                  "the vault yet")
              .with_alias("create")
              .with_paragraphs(
                  {"Example: keshd knowledge inbox propose --title \"渠道接入手册\" --file /tmp/page.md "
                   "--path 40-runbooks/渠道接入.md"})
              .with_arg(Arg::option("title").required_arg())
              .with_arg(Arg::option("file").required_arg().with_help("The page body (`-` for stdin)"))
              .with_arg(Arg::option("path").with_help("Where it should go in the vault"))
              .with_arg(Arg::option("summary").with_help("One line on what it is, for the reviewer"))
              .with_arg(Arg::option("session").with_help("The session it came from")))
      .with_subcommand(
          Command("publish", "Publish a proposed page into the vault; it syncs to the team")
              .with_paragraphs({"Example: keshd knowledge inbox publish <id> --path 40-runbooks/渠道接入.md"})
              .with_arg(Arg::positional("id").required_arg())
              .with_arg(Arg::option("path").with_help("Vault path to write (default: the proposal's own)"))
              .with_arg(Arg::flag("overwrite").with_help("Replace a page already at that path")))
      .with_subcommand(Command("rm", "Discard a proposed page")
                           .with_alias("discard")
                           .with_paragraphs({"Example: keshd knowledge inbox rm <id>"})
                           .with_arg(Arg::positional("id").required_arg()));
}

// The output option is global, so it also reaches the nested verbs: `keshd knowledge inbox ls -o
// table` is accepted, and read() still finds the value on the outermost reader.
Command grammar() {
  return Command(kName, "The team's knowledge vault: search, read, and the review inbox")
      .with_paragraphs({kNeedsDaemon})
      .with_arg(output_option())
      .with_subcommand(
          Command(
              "search",
              "Search the vault. Every word must appear in a page's title or body; title hits first. Nothing "
              "found means the vault does not say — do not invent an answer")
              .with_paragraphs({"Example: keshd knowledge search 渠道 接入 --limit 5"})
              .with_arg(Arg::positional("query").required_arg().repeatable().with_help(
                  "Words to look for (all of them)"))
              .with_arg(Arg::option("limit").u32().with_help("Max hits, 1 to 8 (default 8)"))
              .with_arg(Arg::option("path_prefix")
                            .with_help("Only pages under this vault folder, e.g. 40-runbooks/")))
      .with_subcommand(
          Command(
              "read",
              "Read pages or sections a search returned (its sourceRef values, or vault paths). Quote only "
              "what this returns")
              .with_paragraphs({"Example: keshd knowledge read kb:v1:…"})
              .with_arg(Arg::positional("refs").required_arg().repeatable())
              .with_arg(Arg::option("max_chars")
                            .u32()
                            .with_help("Cap on characters across everything returned (default 8000)")))
      .with_subcommand(knowledge_inbox_command());
}

// Expects the reader of the `inbox` level, not the top one, because it asks that reader for the
// verb beneath it.
KnowledgeArgs::Inbox read_inbox(FieldReader& reader) {
  KnowledgeArgs::Inbox inbox;
  const Matches* verb = reader.subcommand();
  // A bare `inbox` yields InboxLs, the first alternative of the variant.
  if (verb == nullptr) return inbox;
  FieldReader v(*verb);
  const std::string& name = verb->name();
  // The aliases `list`, `create` and `discard` are not tested, so the parser has to report the
  // main names `ls`, `propose` and `rm`.
  if (name == "ls") {
    inbox.action = KnowledgeArgs::InboxLs{};
  } else if (name == "show") {
    inbox.action = KnowledgeArgs::InboxShow{.id = v.text("id")};
  } else if (name == "propose") {
    // The file argument is kept as text and is not opened here, since `-` stands for stdin and is
    // not a path. Path, summary and session stay nullopt when left out.
    inbox.action = KnowledgeArgs::InboxPropose{.title = v.text("title"),
                                               .file = v.text("file"),
                                               .path = v.optional_text("path"),
                                               .summary = v.optional_text("summary"),
                                               .session = v.optional_text("session")};
  } else if (name == "publish") {
    // A nullopt path means the proposal's own path applies, so it must not be replaced by an empty
    // string.
    inbox.action = KnowledgeArgs::InboxPublish{
        .id = v.text("id"), .path = v.optional_text("path"), .overwrite = v.flag("overwrite")};
  } else if (name == "rm") {
    inbox.action = KnowledgeArgs::InboxRm{.id = v.text("id")};
  } else {
    reader.unknown_subcommand(name);
  }
  // First of two hand-overs: the verb's reader goes into the inbox reader here, and read() then
  // passes the inbox reader to the outermost one. Doing the outer step first would miss what this
  // level adds.
  reader.adopt(v);
  return inbox;
}

// Output is read from the outermost matches, while everything else comes from the chosen
// subcommand through its own reader.
KnowledgeArgs read(FieldReader& reader) {
  KnowledgeArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  // The action is then a Search with an empty query, because Search is the first alternative,
  // although the grammar requires at least one word for a real search.
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  const std::string& name = sub->name();
  if (name == "search") {
    // `keshd knowledge search 渠道 接入 --limit 5` gives a query of two strings, a limit of 5 and no
    // path_prefix. An omitted limit stays nullopt; the default of 8 is not filled in here.
    args.action = KnowledgeArgs::Search{.query = f.list("query"),
                                        .limit = f.optional_u32("limit"),
                                        .path_prefix = f.optional_text("path_prefix")};
  } else if (name == "read") {
    // Each reference remains its own list entry, and an omitted max_chars is nullopt, not 8000.
    args.action = KnowledgeArgs::Read{.refs = f.list("refs"), .max_chars = f.optional_u32("max_chars")};
  } else if (name == "inbox") {
    // Hands over f and not reader, because the inbox verb is a subcommand of `inbox`.
    args.action = read_inbox(f);
  } else {
    reader.unknown_subcommand(name);
  }
  // Runs after read_inbox() has returned, so f already includes the verb's reader.
  reader.adopt(f);
  return args;
}

Outcome run(const KnowledgeArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

const CommandSpec knowledge_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<KnowledgeArgs, &read>,
    .run = &run_as<KnowledgeArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
