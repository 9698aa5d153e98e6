// The agent-facing command groups. `app`, `cron`, `skill` and `session`
// declare their own subcommands; the other four are declared here.
#include "cli/app/grammar.hpp"
#include "cli/cron/grammar.hpp"
#include "cli/session/grammar.hpp"
#include "cli/skill/grammar.hpp"
#include "cli/tree.hpp"

namespace keshd::cli {
namespace {

// Shared by the four groups declared in full below. It points to `keshd app` for the contract, so
// the exit codes are spelled out in `app_command` and have to be kept current there.
constexpr const char* kNeedsDaemon = "Same JSON contract as `keshd app`. Needs `keshd start` running.";

// Declared on the group as a global argument, so it need not be repeated on each subcommand. The
// role and workspace groups use it, and their records are the ones with a matching `workspace`
// field.
Arg workspace_option() {
  return Arg::option("workspace")
      .path()
      .global_arg()
      .with_help("The workspace. Default: the current directory");
}

// A group with the JSON output option whose subcommands its own module
// declares, once the command line names the group.
Command deferred_group(std::string_view name, std::string_view about, std::string_view details,
                       void (*declare)(Command&)) {
  // Only the output option and the descriptions are set at this point; the subcommand list is
  // still empty.
  Command group = Command(name, about).with_paragraphs({details}).with_arg(output_option());
  // Stores the function without calling it, so the group carries no subcommands until `declare` is
  // run on it. Being a plain function pointer, `declare` cannot carry state; what it needs must
  // come from the `Command` it receives.
  group.deferred_subcommands = declare;
  return group;
}

// Review happens in two steps: `propose` leaves a page waiting in the inbox, then `publish` writes
// it to the vault or `rm` discards it. The path is optional in both steps, and the one given to
// `publish` replaces the proposal's own. A page proposed for 40-runbooks/a.md and published with
// `--path 40-runbooks/b.md` goes to b.md; without the option it goes to a.md. A page already at
// the target is replaced only with `--overwrite`.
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

}  // namespace

// The details here are the reference that the other groups' "Same JSON contract" texts rely on.
// Scripts can branch on the exit status: an ambiguous name gives 5, while 8 means the action may
// already have taken effect, so repeating it could do it twice. A change to these codes also
// touches `member show`, whose help repeats the 5.
Command app_command() {
  return deferred_group("app", "Create, deploy and manage Quorval apps, as this daemon's agent account",
                        "One line of JSON on stdout: {\"v\":1,\"ok\":…}. Exit 0 ok, 2 arguments, 3 no "
                        "identity, 4 not allowed, 5 not found or ambiguous, 6 conflict, 7 "
                        "platform/daemon (see `retryable`), 8 outcome unknown — do not retry "
                        "blindly. Needs `keshd start` running.",
                        &app::declare_subcommands);
}

// The jobs belong to the daemon and run with no one watching, which is why the help says so beside
// the need for a running daemon.
Command cron_command() {
  return deferred_group("cron", "Scheduled jobs: ls, create, enable, disable, rm, run now, runs",
                        "Same JSON contract as `keshd app`. Jobs live in this daemon, which runs "
                        "them unattended. Needs `keshd start` running.",
                        &cron::declare_subcommands);
}

// Passes the function from `cli/skill/grammar.cpp`. The four modules use the same function name,
// so the namespace in front of it decides which subcommands the group gets.
Command skill_command() {
  return deferred_group("skill", "Personal skills (~/.agents/skills) and installed team Skill drafts",
                        "Same JSON contract as `keshd app`. A skill is a folder: write it, then "
                        "`create`/`update --from-dir`. Needs `keshd start` running.",
                        &skill::declare_subcommands);
}

// The details add that commands act as the daemon's agent account, so a message sent this way is
// posted by the agent, not by the person at the terminal.
Command session_command() {
  return deferred_group("session", "The team's conversations: list, read, open, post, archive, seats",
                        "Same JSON contract as `keshd app`, as this daemon's agent account. "
                        "Needs `keshd start` running.",
                        &session::declare_subcommands);
}

// `set` covers both creating and replacing: the slug alone decides which, so setting an existing
// slug overwrites that role. The contents come from `--file`, where `-` reads standard input. The
// subcommand identifiers line up with the alternatives of `RoleArgs::Action`, and `slug` and
// `file` with the fields of `Set`.
Command role_command() {
  return Command("role", "This workspace's agent roles: ls, set (create or replace from a ROLE.md), rm")
      .with_paragraphs({kNeedsDaemon})
      .with_arg(output_option())
      .with_arg(workspace_option())
      .with_subcommand(
          Command("ls", "This workspace's roles").with_paragraphs({"Example: keshd role ls -o table"}))
      .with_subcommand(
          Command("set", "Create or replace a role from a ROLE.md file")
              .with_alias("put")
              .with_paragraphs(
                  {"The file: frontmatter with `name` and `description`, then sections `## Role`, `## "
                   "When to use`, `## Working style`, and optionally `## Available role skills`. "
                   "Write it anywhere (e.g. /tmp/ROLE.md), then set it. `keshd role ls` shows "
                   "existing ones to start from.",
                   "Example: keshd role set code-reviewer --file /tmp/ROLE.md"})
              .with_arg(Arg::positional("slug").required_arg().with_help(
                  "Role identifier: lowercase letters, digits, hyphens"))
              .with_arg(Arg::option("file").required_arg().with_help("The ROLE.md (`-` for stdin)")))
      .with_subcommand(Command("rm", "Delete a role")
                           .with_paragraphs({"Example: keshd role rm code-reviewer"})
                           .with_arg(Arg::positional("slug").required_arg()));
}

// Takes no workspace option, since people and agents belong to the team rather than to a folder.
// `ls` filters are optional and narrow the list, with `--name` matching part of a name. `show`
// expects a single match: if two members share the name vu, it lists both and exits with 5, and
// the caller repeats it with an id.
Command member_command() {
  return Command("member", "The team's people and agents, by id or name")
      .with_paragraphs({kNeedsDaemon})
      .with_arg(output_option())
      .with_subcommand(
          Command("ls", "The team's people and agents: id, kind, name, roles, status")
              .with_alias("list")
              .with_paragraphs({"Example: keshd member ls --kind agent -o table"})
              .with_arg(Arg::option("kind").with_help("member or agent"))
              .with_arg(Arg::option("name").with_help("Only names containing this (case-insensitive)")))
      .with_subcommand(
          Command("show",
                  "One person or agent, by id or name (an ambiguous name lists the candidates and "
                  "exits 5)")
              .with_paragraphs({"Example: keshd member show vu"})
              .with_arg(Arg::positional("who").required_arg()))
      .with_subcommand(Command("whoami", "The agent this daemon acts as")
                           .with_paragraphs({"Example: keshd member whoami"}));
}

// `ls` lists this agent's workspaces on the machine, while the other subcommands concern one
// workspace, chosen by `--workspace` or the current directory. Among them `reload` is the one that
// acts on the runtime, restarting it between turns so that pending changes take effect; the rest
// report. `mcp` gives a cached answer unless `--refresh` asks for a new probe.
Command workspace_command() {
  return Command("workspace",
                 "This machine's workspaces and their runtimes: status, reload, diagnose, models, MCP tools "
                 "(read-only)")
      .with_paragraphs({kNeedsDaemon})
      .with_arg(output_option())
      .with_arg(workspace_option())
      .with_subcommand(Command("ls", "This agent's workspaces on this machine")
                           .with_alias("list")
                           .with_paragraphs({"Example: keshd workspace ls -o table"}))
      .with_subcommand(
          Command("show",
                  "This workspace's runtime: running or not, backend, current model, changes waiting "
                  "to be applied")
              .with_alias("status")
              .with_paragraphs({"Example: keshd workspace show"}))
      .with_subcommand(
          Command("reload",
                  "Apply pending changes (env, skills, providers) by restarting the runtime between turns")
              .with_paragraphs({"Example: keshd workspace reload"}))
      .with_subcommand(
          Command("diagnose", "Why env vars or team settings may not reach this workspace's runtime")
              .with_paragraphs({"Example: keshd workspace diagnose"}))
      .with_subcommand(
          Command("models",
                  "The models this workspace's runtime can use. Pick a model from this, not from memory")
              .with_paragraphs({"Example: keshd workspace models"}))
      .with_subcommand(Command("mcp", "This workspace's MCP servers and their tools (read-only)")
                           .with_paragraphs({"Example: keshd workspace mcp --refresh"})
                           .with_arg(Arg::flag("refresh").with_help(
                               "Probe the servers again instead of the cached answer")));
}

// Meant to be used in order: `search` returns source references, and `read` takes those or vault
// paths to fetch the text. Both positionals repeat, so `search 渠道 接入` passes two separate words
// that must each appear in a page, not one phrase. The stated limits of 8 hits and 8000 characters
// are help text; neither option declares a default here, so an omitted one stays absent in
// `KnowledgeArgs`.
Command knowledge_command() {
  return Command("knowledge", "The team's knowledge vault: search, read, and the review inbox")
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

}  // namespace keshd::cli
