/*
 * Declares the grammar of the skill group: personal skills at the top level, with team and
 * marketplace commands as nested groups. Each builder returns a complete `Command`, and
 * `declare_subcommands` appends them to the group it receives. The help texts carry working rules
 * for the reader, such as which edits stay local and which digest to pass, so they need to change
 * together with the behaviour they describe. No skill is read or written here.
 */
#include "cli/skill/grammar.hpp"

namespace keshd::cli::skill {
namespace {

// Names the skill in the personal, draft and team commands alike. `market adopt` does not use it,
// because there the positional is the marketplace's slug and `slug` is an option.
Arg slug_arg() {
  return Arg::positional("slug").required_arg();
}

// Needed because uploading a folder never removes files. With SKILL.md and old.md in the skill, a
// folder holding new.md and `--delete old.md` leaves SKILL.md and new.md.
Arg delete_option() {
  return Arg::option("delete").repeatable().with_help("Skill-relative path to remove; repeatable");
}

// Editing a draft is a read-then-write exchange: `show` returns a digest, `cat` reads files in
// chunks, and `push` sends the digest back. For `cat`, the offset starts at 0 and the stated chunk
// is 16384 bytes, so the second chunk begins at `--offset 16384`, as in the example. `push`
// requires the digest, so an edit based on an outdated draft is refused; its folder is optional,
// which lets a push consist of deletions.
Command team_draft_command() {
  return Command("draft", "This machine's working copy of an installed team Skill")
      .with_paragraphs(
          {"Draft edits stay on this machine until published from the team Skills page: new sessions "
           "here use the draft; other members are unaffected."})
      .with_subcommand(Command("show", "The draft: state, digest, SKILL.md and its file list")
                           .with_paragraphs({"Example: keshd skill team draft show review-checklist"})
                           .with_arg(slug_arg()))
      .with_subcommand(
          Command("cat", "One draft file, in chunks")
              .with_paragraphs(
                  {"Example: keshd skill team draft cat review-checklist scripts/run.py --offset 16384"})
              .with_arg(slug_arg())
              .with_arg(Arg::positional("path").required_arg().with_help("Skill-relative path"))
              .with_arg(Arg::option("offset").u64().with_default("0", true).with_help("Byte offset"))
              .with_arg(Arg::option("limit").u64().with_help("Max bytes (default 16384, at most 32768)")))
      .with_subcommand(
          Command("push",
                  "Edit the draft: files in the folder are added or replaced, files not in it are kept")
              .with_paragraphs(
                  {"Tell the user: new sessions on this machine use the draft; others are unaffected "
                   "until it is published from the team Skills page.",
                   "Example: keshd skill team draft push review-checklist --digest sha256:… "
                   "--from-dir /tmp/rc"})
              .with_arg(slug_arg())
              .with_arg(Arg::option("digest").required_arg().with_help(
                  "The digest `draft show` returned; refused if the draft changed since"))
              .with_arg(Arg::option("from_dir")
                            .path()
                            .with_help("Folder with the files to add or replace (SKILL.md optional)"))
              .with_arg(delete_option()));
}

// Builds `keshd skill team`. The function of the same name declared in `cli/tree.hpp` builds the
// separate top-level `keshd team`; this one is local to the file. `--version` is required on
// `install`, so the user has to pick a version, unlike `market adopt`, which falls back to the
// latest.
Command team_command() {
  return Command("team", "The team's Skills catalog, and editing installed team Skills")
      .with_subcommand(Command("ls", "The team's Skills, with which are installed for this agent")
                           .with_paragraphs({"Example: keshd skill team ls -o table"}))
      .with_subcommand(
          Command("install", "Install a version of a team Skill for this agent")
              .with_paragraphs({"Example: keshd skill team install review-checklist --version 3"})
              .with_arg(slug_arg())
              .with_arg(Arg::option("version").i64().required_arg()))
      .with_subcommand(Command("uninstall", "Uninstall a team Skill from this agent")
                           .with_paragraphs({"Example: keshd skill team uninstall review-checklist"})
                           .with_arg(slug_arg()))
      .with_subcommand(team_draft_command());
}

// Adopting and installing are two steps unless `--install` joins them: adoption puts the skill in
// the team's catalog, installation gives it to this agent. The flag also changes the reply to `{
// skill, install }`, so callers that read the JSON must know which form they asked for. `search`
// takes an optional query and pages by cursor.
Command market_command() {
  return Command("market", "The skills marketplace: search it, and adopt a skill into the team")
      .with_subcommand(
          Command("search", "Search the marketplace catalog. With no query, lists the first page")
              .with_paragraphs({"Each row has `adoptedByTeam` when the team already adopted it.",
                                "Example: keshd skill market search review --category coding"})
              .with_arg(Arg::positional("query").with_help("Free-text query over name, summary and tags"))
              .with_arg(
                  Arg::option("category")
                      .with_help(
                          "general, coding, devops, data, research, writing, communication or integration"))
              .with_arg(Arg::option("limit").u32().with_help("Page size, 1 to 200 (default 100)"))
              .with_arg(Arg::option("cursor").with_help("`nextCursor` from the previous reply")))
      .with_subcommand(
          Command(
              "adopt",
              "Adopt a marketplace skill into the team's Skills, following its marketplace updates. Without "
              "`--install` this does not install it for this agent; then run `keshd skill team install "
              "<slug> "
              "--version <n>`. With `--install` the adopted version is installed here in the same step; the "
              "reply is then `{ skill, install }`")
              .with_paragraphs(
                  {"Example: keshd skill market adopt review-checklist --slug team-review --install"})
              .with_arg(Arg::positional("marketplace_slug").required_arg().with_help("The marketplace slug"))
              .with_arg(Arg::option("slug").with_help(
                  "The team slug to adopt it as (default: the marketplace slug)"))
              .with_arg(Arg::option("version").i64().with_help(
                  "The version to adopt (default: the catalog's latest)"))
              .with_arg(Arg::flag("install").with_help("Also install the adopted version for this agent")));
}

}  // namespace

// Order of the calls is the order of the entries in `group.subcommands`. Nothing is cleared first,
// so calling this twice on one group would duplicate the entries.
void declare_subcommands(Command& group) {
  group.subcommands.push_back(Command("show", "A personal skill's path and digest")
                                  .with_paragraphs({"Example: keshd skill show weekly-report"})
                                  .with_arg(slug_arg()));
  // `--from-dir` is required here, unlike in `update`, since a new skill has no files to fall back
  // on.
  group.subcommands.push_back(
      Command("create", "Create a personal skill from a folder holding SKILL.md")
          .with_paragraphs(
              {"Stored under ~/.agents/skills/<slug>/; the frontmatter `name` must be the slug. Write "
               "the folder anywhere (e.g. /tmp/<slug>), then create. Never write skills under "
               ".pi/skills, .claude/skills or .opencode/skills. Existing or built-in skills cannot be "
               "overwritten.",
               "Example: keshd skill create weekly-report --from-dir /tmp/weekly-report"})
          .with_arg(slug_arg())
          .with_arg(Arg::option("from_dir")
                        .path()
                        .required_arg()
                        .with_help("Folder with SKILL.md and any other files of the skill")));
  // The digest is optional here but required by `team draft push`. Without it the update is made
  // with no check for changes since the skill was last read; with it a changed skill is refused.
  group.subcommands.push_back(
      Command("update",
              "Change a personal skill: files in the folder are added or replaced, files not in it are kept")
          .with_paragraphs(
              {"Example: keshd skill update weekly-report --from-dir /tmp/changes --delete old.md"})
          .with_arg(slug_arg())
          .with_arg(Arg::option("from_dir")
                        .path()
                        .with_help("Folder with the files to add or replace (SKILL.md optional)"))
          .with_arg(delete_option())
          .with_arg(Arg::option("digest").with_help(
              "Refuse if the skill changed since this digest (from show/create)")));
  group.subcommands.push_back(team_command());
  group.subcommands.push_back(market_command());
}

}  // namespace keshd::cli::skill
