/*
 * Declares the words, options and help texts of `keshd app` as a tree of Command values; nothing
 * here runs a command. `declare_subcommands` appends the tree to the given command, with one
 * builder function for each group and the single commands written in place. Arguments shared
 * between commands come from small helpers, such as `target_args` for the app selector. Arguments
 * refer to each other by id string in conflicts, needs and required_unless_given, so renaming an
 * id means changing those strings too, and the compiler does not notice a mismatch.
 */
#include "cli/app/grammar.hpp"

#include <vector>

namespace keshd::cli::app {
namespace {

// Used as the description of the hidden commands `reseed` and `download`; it also states the
// fallback when `target_args` options are left out.
constexpr const char* kSelectorAbout =
    "Which app. Neither flag: the app whose checkout the current directory is in";

// The app selector: `--id` or `--app`, never both. The resource groups
// accept it before or after their verb.
std::vector<Arg> target_args(bool global) {
  std::vector<Arg> args{Arg::option("id").with_help("The app's id").conflicts("app"),
                        Arg::option("app").with_help("The app's name, slug, or id")};
  // Both options get the same setting. Groups need the global form because `normalize_app_args`
  // turns `app --app x access ls` into `app access --app x ls`, which leaves the selector before
  // the verb. Commands without verbs pass false.
  for (Arg& arg : args)
    arg.global = global;
  return args;
}

// A flag or option of an earlier grammar: accepted, never shown.
Arg former(const char* id, const char* long_name) {
  // The id is given apart from the long name, so a former option can share a word with a current
  // argument: in `create`, --name is `old_name` while NAME is `name`. It is built as an option and
  // so takes a value.
  return Arg::option(id).with_long(long_name).hidden_arg();
}

Command group(const char* name, const char* about) {
  return Command(name, about).with_args(target_args(true));
}

Command checkout_group() {
  // `move` and `bind` both take a path but expect different things there: `move` names a new
  // location, `bind` a folder that already exists. `move` has to run from outside the checkout,
  // where the current directory no longer tells which app is meant, hence the --app in its
  // example.
  return group("checkout", "The app's code directory on this machine")
      .with_subcommand(Command("where", "Where this machine's checkout is, if anywhere")
                           .with_paragraphs({"Example: keshd app checkout where --app 记账"}))
      .with_subcommand(Command("clone", "Put the app's code on this machine")
                           .with_paragraphs({"Never clones over a checkout already here. Needs read.",
                                             "Example: keshd app checkout clone --app 记账"}))
      .with_subcommand(
          Command("move", "Move this machine's checkout, whole")
              .with_paragraphs({"Not the one this command runs in: run it from elsewhere with --app.",
                                "Example: keshd app checkout move ~/code/notes --app 记账"})
              .with_arg(Arg::positional("dir").path().required_arg().with_help(
                  "The new location (absolute, or from here)")))
      .with_subcommand(Command("bind", "Use a folder already here as the app's checkout")
                           .with_paragraphs({"Example: keshd app checkout bind ~/code/notes --app 记账"})
                           .with_arg(Arg::positional("dir").path().required_arg().with_help(
                               "The folder (absolute, or from here)")))
      .with_subcommand(Command("reseed", "Write the code again, when the first seed failed")
                           .with_paragraphs({"Example: keshd app checkout reseed --app 记账"}));
}

Command op_command() {
  // Both `status` and `wait` take this argument, so it is passed on without being moved.
  Arg op = Arg::positional("op").required_arg().with_help("The op_… id deploy printed");
  // Built with Command instead of `group`: an operation id already says what is meant, so no app
  // selector is declared. The exit 8 named under `wait` is the code that `kind_for_exit` calls
  // "unknown".
  return Command("op", "Deploys and undeploys keshd is running or ran")
      .with_subcommand(Command("status", "The operation now, without waiting")
                           .with_paragraphs({"Example: keshd app op status op_3f9a1c2b7d10"})
                           .with_arg(op))
      .with_subcommand(Command("wait", "Wait for it to end; exit with its outcome")
                           .with_paragraphs({"Exit 8 means unknown: check the app before trying again.",
                                             "Example: keshd app op wait op_3f9a1c2b7d10"})
                           .with_arg(op))
      .with_subcommand(Command("list", "Recent operations of this team, newest first")
                           .with_paragraphs({"Example: keshd app op list --active"})
                           .with_arg(Arg::flag("active").with_help("Only those still running")));
}

Command access_group() {
  // In `grant` the first word changes its meaning with --org: `grant vu write` gives who=vu and
  // level=write, while `grant --org read` gives who=read and no level, so `level` cannot be marked
  // required. In `revoke` the rules on `who` and `org` together ask for exactly one of them:
  // `revoke` alone lacks who, and `revoke vu --org` is a conflict.
  return group("access", "Who may work on the app (read / write / admin)")
      .with_subcommand(
          Command("ls", "Grants with their source, the org level, and candidates")
              .with_paragraphs({"A grant is direct, or inherited from an agent's owner. Needs admin.",
                                "Example: keshd app access ls --app 记账"}))
      .with_subcommand(Command("grant", "Grant a person or an agent a level, or the whole org")
                           .with_paragraphs({"Needs admin held directly (not through an owner).",
                                             "Example: keshd app access grant vu write",
                                             "Example: keshd app access grant --org read"})
                           .with_arg(Arg::positional("who").required_arg().with_help(
                               "Actor id or name; with --org, the level"))
                           .with_arg(Arg::positional("level").with_help("read, write or admin"))
                           .with_arg(Arg::flag("org").with_help("The whole org (read only, for now)")))
      .with_subcommand(
          Command("revoke", "Remove an actor's own grant, or the org's")
              .with_paragraphs({"Needs admin held directly.", "Example: keshd app access revoke vu",
                                "Example: keshd app access revoke --org"})
              .with_arg(Arg::positional("who").required_unless_given("org").with_help("Actor id or name"))
              .with_arg(Arg::flag("org").conflicts("who").with_help("The org's grant")));
}

Command gate_group() {
  // A group inside a group, giving `gate rule set` and `gate rule rm`. It declares no selector of
  // its own and relies on the global one of `gate`. The path of `set` is a prefix, but `rm` wants
  // the rule's path exactly: a rule on /admin goes only with `rm /admin`.
  Command rule =
      Command("rule", "Add or remove the rule for one path prefix")
          .with_subcommand(
              Command("set", "Add the rule, or replace the one on that path")
                  .with_alias("add")
                  .with_paragraphs({"Needs admin.",
                                    "Example: keshd app gate rule set /admin --auth required --audience org"})
                  .with_arg(Arg::positional("path").required_arg().with_help("A path prefix starting with /"))
                  .with_arg(Arg::option("auth").required_arg().with_help("required or public"))
                  .with_arg(Arg::option("audience").with_help("any or org (with required)"))
                  .with_arg(
                      Arg::option("roles").repeatable().with_help("Org role codes, a,b (with required)")))
          .with_subcommand(Command("rm", "Remove the rule on exactly this path")
                               .with_paragraphs({"Example: keshd app gate rule rm /legacy"})
                               .with_arg(Arg::positional("path").required_arg().with_help(
                                   "The rule's path, as `gate show` lists it")));
  // `scope` decides how the rules read: with `all` the wall covers the site and a rule is an
  // exception, with `paths` only the rules count. `set` marks no option as required because it
  // changes just the fields given. `rules_file` replaces the whole list, where `gate rule set`
  // touches a single path.
  return group("gate", "Who may open the deployed site (the login wall)")
      .with_subcommand(Command("show", "The wall, the policy per path, and the org's roles")
                           .with_paragraphs({"Example: keshd app gate show"}))
      .with_subcommand(
          Command("set", "Change only the fields given")
              .with_paragraphs({"Applies from the next request, no deploy. Needs admin.",
                                "Example: keshd app gate set --mode platform --audience org"})
              .with_arg(Arg::option("mode").with_help("none (open) or platform (sign-in)"))
              .with_arg(Arg::option("audience").with_help("any (signed in) or org (org members)"))
              .with_arg(Arg::option("scope").with_help("all (rules are exceptions) or paths (only rules)"))
              .with_arg(
                  Arg::option("rules_file").with_help("Replace all rules with this JSON array (- = stdin)")))
      .with_subcommand(std::move(rule));
}

Command files_group() {
  // `local` and `to` are paths on this machine, while `prefix` and `path` are plain text because
  // they name stored files. `quota` takes text as well, since `default` is a valid value besides a
  // number; the 1073741824 of its example is 1024 * 1024 * 1024, or 1 GiB. `purge` marks neither
  // `yes` nor a selector as required, so the refusal its help promises has to come from the code
  // that runs it.
  return group("files", "Files the app stored in object storage")
      .with_subcommand(
          Command("ls", "One folder level (-r: everything under it)")
              .with_paragraphs({"Example: keshd app files ls uploads/"})
              .with_arg(Arg::positional("prefix").with_help("A folder prefix, like uploads/"))
              .with_arg(Arg::flag("recursive").with_short('r').with_help("Every file under the prefix"))
              .with_arg(Arg::option("cursor").with_help("The previous page's next_cursor"))
              .with_arg(Arg::option("limit").u64().with_help("Default and most 100")))
      .with_subcommand(
          Command("get", "A signed link, or the file itself with --to")
              .with_paragraphs({"Never overwrites. Needs read.",
                                "Example: keshd app files get reports/q3.csv --to ./q3.csv"})
              .with_arg(Arg::positional("path").required_arg().with_help("As `files ls` lists it"))
              .with_arg(Arg::option("to").path().with_help("Save here (a directory keeps the name)")))
      .with_subcommand(
          Command("put", "Upload a local file, at most 512 MiB")
              .with_paragraphs({"A PATH ending in / is a folder. Needs write.",
                                "Example: keshd app files put ./logo.png img/"})
              .with_arg(Arg::positional("local").path().required_arg().with_help("The local file"))
              .with_arg(
                  Arg::positional("path").with_help("Where to store it (default: its name, at the root)"))
              .with_arg(Arg::option("content_type").with_help("Guessed from the extension")))
      .with_subcommand(
          Command("rm", "Delete a file, or a folder with -r")
              .with_paragraphs(
                  {"Never the root: that is purge. Needs write.", "Example: keshd app files rm -r tmp/"})
              .with_arg(Arg::positional("path").required_arg().with_help("A file, or a folder with -r"))
              .with_arg(Arg::flag("recursive").with_short('r').with_help("PATH is a folder")))
      .with_subcommand(Command("purge", "Delete every file of the app. No undo")
                           .with_paragraphs({"Needs --id or --app, --yes, and admin.",
                                             "Example: keshd app files purge --app 记账 --yes"})
                           .with_arg(Arg::flag("yes").with_help("Yes, delete them all")))
      .with_subcommand(Command("usage", "Bytes stored, against the quota")
                           .with_paragraphs({"Example: keshd app files usage --refresh"})
                           .with_arg(Arg::flag("refresh").with_help("Measure again first")))
      .with_subcommand(
          Command("quota", "Set the quota in bytes, or `default`")
              .with_paragraphs({"Needs admin.", "Example: keshd app files quota 1073741824"})
              .with_arg(Arg::positional("bytes").required_arg().with_help("Bytes, or `default`")));
}

Command env_group() {
  // A plain value can be written `set PORT 3000` or `set PORT --value 3000`; the two have separate
  // ids, and the conflict rule refuses both at once. `file` is accepted only together with
  // `secret`. The secret example pipes from `printf %s` because echo would add a newline to the
  // input.
  return group("env", "Environment variables and secrets (next deploy)")
      .with_subcommand(Command("ls", "The variables; a secret's value is never shown")
                           .with_paragraphs({"Example: keshd app env ls"}))
      .with_subcommand(
          Command("set", "Set a variable, or a secret from stdin / --file")
              .with_paragraphs({"A secret never goes on the command line. Needs admin.",
                                "Example: keshd app env set PORT --value 3000",
                                "Example: printf %s \"$TOKEN\" | keshd app env set STRIPE_KEY --secret"})
              .with_arg(Arg::positional("key").required_arg().with_help("The variable's name"))
              .with_arg(Arg::positional("positional_value")
                            .with_value_name("VALUE")
                            .with_help("A plain variable's value (same as --value)"))
              .with_arg(
                  Arg::option("value").conflicts("positional_value").with_help("A plain variable's value"))
              .with_arg(Arg::flag("secret").with_help("A secret, read from stdin or --file"))
              .with_arg(
                  Arg::option("file").path().needs("secret").with_help("Read the secret from this file")))
      .with_subcommand(Command("rm", "Delete a variable")
                           .with_paragraphs({"Needs admin.", "Example: keshd app env rm OLD_KEY"})
                           .with_arg(Arg::positional("key").required_arg().with_help("The variable's name")));
}

// The schedule options shared by `cron create` and `cron update`.
std::vector<Arg> schedule_options() {
  // None of these is marked required, because `update` changes only the fields given; `create`
  // shares the list, so the parser asks for none there either. The example "0 9 * * 1-5" reads
  // minute 0, hour 9, any day, any month, weekdays 1 to 5: 09:00 from Monday to Friday.
  return {Arg::option("name").with_help("The task's name"),
          Arg::option("schedule").with_help("\"minute hour day month weekday\""),
          Arg::option("tz").with_help("IANA zone, e.g. Asia/Shanghai"),
          Arg::option("method").with_help("GET (default), POST, …"),
          Arg::option("path").with_help("The app's own path, e.g. /api/nightly"),
          Arg::option("timeout_ms").u64().with_help("Give up after this long"),
          Arg::option("file").with_help("JSON with `headers` and `body`")};
}

Arg job_arg() {
  return Arg::positional("job").required_arg().with_help("Job id or name");
}

// The common shape of the verbs that act on one existing task. It returns the Command by value, so
// a caller can add to it, as `runs` does with its limit.
Command cron_job_command(const char* name, const char* about, const char* example) {
  return Command(name, about).with_paragraphs({example}).with_arg(job_arg());
}

Command cron_group() {
  // `create` names the new task with --name, while `update` finds the task by JOB, and --name
  // there is a field to change: `cron update 对账 --name x` renames it.
  return group("cron", "HTTP calls the platform makes to the app on a schedule")
      .with_subcommand(
          Command("ls", "The app's scheduled tasks").with_paragraphs({"Example: keshd app cron ls"}))
      .with_subcommand(
          Command("create", "Add a task. Needs admin")
              .with_alias("add")
              .with_paragraphs({"Example: keshd app cron create --name 对账 --schedule \"0 9 * * 1-5\" "
                                "--path /api/reconcile"})
              .with_args(schedule_options()))
      .with_subcommand(Command("update", "Change only the fields given. <JOB>: id or name")
                           .with_alias("edit")
                           .with_paragraphs({"Example: keshd app cron update 对账 --schedule \"0 10 * * *\""})
                           .with_arg(job_arg())
                           .with_args(schedule_options()))
      .with_subcommand(cron_job_command("enable", "Turn a task on", "Example: keshd app cron enable 对账"))
      .with_subcommand(cron_job_command("disable", "Turn a task off; it keeps its schedule",
                                        "Example: keshd app cron disable 对账"))
      .with_subcommand(cron_job_command("run", "Run a task now; the schedule does not move",
                                        "Example: keshd app cron run 对账"))
      .with_subcommand(
          cron_job_command("runs", "A task's recent runs", "Example: keshd app cron runs 对账 --limit 5")
              .with_arg(Arg::option("limit").u64().with_help("Default 20")))
      .with_subcommand(cron_job_command("rm", "Delete a task", "Example: keshd app cron rm 对账"));
}

Command domain_group() {
  // The verbs follow the course of a binding: `set` answers with the DNS records, and once these
  // are entered, `verify` checks them. Its exit 6 means trying again later, although
  // `kind_for_exit` names that code "conflict".
  return group("domain", "The app's custom domain (self-host only)")
      .with_subcommand(Command("show", "The bound domain and whether it is verified")
                           .with_paragraphs({"Example: keshd app domain show"}))
      .with_subcommand(
          Command("set", "Bind a hostname; replies with the DNS records")
              .with_paragraphs({"Needs admin.", "Example: keshd app domain set app.example.com"})
              .with_arg(Arg::positional("host").required_arg().with_help("e.g. app.example.com")))
      .with_subcommand(Command("verify", "Check DNS; exit 6 (retryable) while it propagates")
                           .with_paragraphs({"Example: keshd app domain verify"}))
      .with_subcommand(Command("rm", "Unbind the domain; the app keeps its own URL")
                           .with_paragraphs({"Example: keshd app domain rm"}));
}

Command data_group() {
  Arg table = Arg::positional("table").required_arg().with_help("The table's name");
  // Repeated for a primary key of several columns: a table keyed by order and line takes `--key
  // order=7 --key line=2`.
  Arg key = Arg::option("key").required_arg().repeatable().with_help("COL=VALUE, once per key column");
  // Each `where` takes two or three words: `status isNull` needs no value, `status eq paid` has
  // one. `rows` answers a page at a time, and its next_cursor goes back in through `cursor`.
  // `file` accepts - for stdin and is therefore plain text, not a path. `update` and `rm` require
  // `key`, so the parser refuses them when no row is named.
  return group("data", "The deployed data_app's database, one row at a time")
      .with_subcommand(Command("tables", "The tables, with their primary keys")
                           .with_paragraphs({"Example: keshd app data tables"}))
      .with_subcommand(
          Command("rows", "A table's rows, a page at a time")
              .with_paragraphs({"Example: keshd app data rows orders --where status eq paid --limit 10"})
              .with_arg(table)
              .with_arg(Arg::option("where")
                            .with_value_names({"COL", "OP", "VALUE"}, 2, 3)
                            .repeatable()
                            .with_help("COL OP [VALUE]: eq, contains, isNull, notNull"))
              .with_arg(Arg::option("limit").u64().with_help("Default 20, at most 100"))
              .with_arg(Arg::option("cursor").with_help("The previous page's next_cursor"))
              .with_arg(Arg::flag("desc").with_help("Newest first")))
      .with_subcommand(
          Command("insert", "Insert one row from a JSON object")
              .with_paragraphs({"{} inserts defaults. Needs admin.",
                                "Example: echo '{\"sku\":\"A1\"}' | keshd app data insert items --file -"})
              .with_arg(table)
              .with_arg(Arg::option("file").required_arg().with_help("JSON object (- = stdin)")))
      .with_subcommand(
          Command("update", "Update one row, by its primary key")
              .with_paragraphs({"Needs admin.",
                                "Example: echo '{\"status\":\"refunded\"}' | keshd app data update orders "
                                "--key id=42 --file -"})
              .with_arg(table)
              .with_arg(key)
              .with_arg(Arg::option("file").required_arg().with_help("JSON patch (- = stdin)")))
      .with_subcommand(Command("rm", "Delete one row, by its primary key")
                           .with_paragraphs({"Needs admin.", "Example: keshd app data rm orders --key id=42"})
                           .with_arg(table)
                           .with_arg(key));
}

Command agent_group() {
  // `enable` chooses the session that receives the actions; the `action` group lists and answers
  // them. `server-actions` is a separate switch for actions posted by the app's backend. Its
  // `state` is the only argument in this grammar limited by one_of; the value lists of options
  // such as `mode` or `auth` stand in the help text alone.
  return group("agent", "The app's main session: where visitors' actions arrive")
      .with_paragraphs(
          {"A page calls quorval.action(name, data) (<script src=\"/__quorval/sdk.js\">); each action "
           "arrives in the main session for this daemon's agent."})
      .with_subcommand(Command("show", "Whether the app has a main session, and which")
                           .with_paragraphs({"Example: keshd app agent show"}))
      .with_subcommand(
          Command("enable", "Make a session the app's main session, answered by this daemon's agent")
              .with_paragraphs({"Needs admin on the app; you and the agent must be in the session.",
                                "Example: keshd app agent enable --session 3f2a…"})
              .with_arg(Arg::option("session").required_arg().with_help("The session's id"))
              .with_arg(Arg::option("worktree").with_help("The main session's own worktree on this machine")))
      .with_subcommand(Command("disable", "Stop taking actions. The session and its history stay")
                           .with_paragraphs({"Example: keshd app agent disable"}))
      .with_subcommand(
          Command("server-actions", "Let the app's own backend post actions (off by default)")
              .with_paragraphs({"Anyone who can make the backend send a request can then wake the agent, "
                                "so it is the app admin's decision. Cannot be run from the app's main "
                                "session.",
                                "Example: keshd app agent server-actions enable"})
              .with_arg(Arg::positional("state")
                            .required_arg()
                            .one_of({"enable", "disable"}, {"on", "off"})
                            .with_help("enable or disable (on / off still accepted)")));
}

Command action_group() {
  // Shared by `show` and `ack`. The id is `action_id`, while the help shows the value as ACTION.
  Arg action_id =
      Arg::positional("action_id").with_value_name("ACTION").required_arg().with_help("The action's id");
  // `ack` has three outcomes: with `progress` the action stays open, with `failed` it ends as
  // failed, and with neither it ends as done. A long job can thus send progress lines several
  // times and finish with one last `ack`. The two flags exclude each other, since an action cannot
  // be open and ended at once.
  return group("action", "Visitors' actions on the app's pages, and answering them")
      .with_subcommand(
          Command("ls", "The app's actions, newest first")
              .with_paragraphs({"Example: keshd app action ls --status queued"})
              .with_arg(Arg::option("status").with_help("queued, delivered, done, failed or expired"))
              .with_arg(Arg::option("limit").u32().with_help("Default 50, at most 100")))
      .with_subcommand(Command("show", "One action in full: what the page sent, who sent it, the answer")
                           .with_paragraphs({"Example: keshd app action show 9b1c…"})
                           .with_arg(action_id))
      .with_subcommand(
          Command("ack", "Answer an action; the visitor's page shows --say")
              .with_paragraphs({"Finishes it (done) unless --progress or --failed. An action can be "
                                "answered with --progress any number of times, and finished once.",
                                "Example: keshd app action ack 9b1c… --say \"已对完：差额 ¥12.30\""})
              .with_arg(action_id)
              .with_arg(Arg::option("say").with_help("The line the visitor sees"))
              .with_arg(
                  Arg::option("result").with_help("A JSON value the page can read as result (- = stdin)"))
              .with_arg(Arg::flag("progress")
                            .conflicts("failed")
                            .with_help("Not finished yet: show --say as progress"))
              .with_arg(Arg::flag("failed").with_help("It could not be done")));
}

}  // namespace

// Appends to what `app` already holds without looking for duplicates, so it is meant to run once
// per command. The order of the calls is the order in the vector. Commands about one existing app
// add target_args(false) or come from `group`; whoami, ls, create and op declare no selector.
void declare_subcommands(Command& app) {
  std::vector<Command>& subs = app.subcommands;
  subs.push_back(
      Command("whoami", "Which account these commands act as, and in which team")
          .with_paragraphs({"Every command acts as this daemon's agent account; what it may do is that "
                            "account's grants on each app.",
                            "Example: keshd app whoami"}));
  subs.push_back(Command("ls", "The team's apps this agent can see, with local checkouts")
                     .with_alias("list")
                     .with_paragraphs({"Example: keshd app ls -o table"}));
  // The alias `status` does not clash with `op status`, which sits one level deeper and asks about
  // an operation.
  subs.push_back(
      Command("show", "One app: settings, checkout, declaration, ahead of live")
          .with_alias("status")
          .with_paragraphs({"Without --id/--app: the app whose checkout this directory is in. Also lists "
                            "the app's running operations. Needs read.",
                            "Example: keshd app show --app 记账"})
          .with_args(target_args(false)));
  // The code comes from a starter template unless `from_git` or `from_dir` names another source;
  // `no_checkout` keeps the template but puts no code here. The conflict rules allow at most one
  // of the three. NAME is not marked required, so a line without it still parses, and the hidden
  // --name arrives under its own id.
  subs.push_back(
      Command("create", "Create an app and put its code on this machine")
          .with_paragraphs(
              {"A starter template by default, a clone with --from-git, or a folder already here with "
               "--from-dir.",
               "Example: keshd app create 记账 --type data_app"})
          .with_arg(Arg::positional("name").with_help("The new app's name"))
          .with_arg(Arg::option("app_type")
                        .with_long("type")
                        .with_help("static_web (default), slides, data_app, imported"))
          .with_arg(Arg::option("from_git").conflicts("from_dir").with_help("Import this repository"))
          // Text, not a path: an empty value is the command's own usage error.
          .with_arg(Arg::option("from_dir").with_help("Use this folder as the app's code, where it is"))
          .with_arg(Arg::flag("no_checkout")
                        .conflicts("from_git")
                        .conflicts("from_dir")
                        .with_help("Template only: no code here yet (`checkout reseed` later)"))
          .with_args({former("old_name", "name"), former("old_visibility", "visibility"),
                      former("old_git_remote", "git-remote"), former("old_dir", "dir")}));
  // This and `download` still parse but stay out of the help; the visible way to write the code
  // again is `checkout reseed`.
  subs.push_back(Command("reseed", kSelectorAbout).hidden_command().with_args(target_args(false)));
  subs.push_back(Command("download", kSelectorAbout).hidden_command().with_args(target_args(false)));
  subs.push_back(Command("runtime", "Runtimes the platform offers and what this machine can build")
                     .with_paragraphs({"Pick a runtime from this, not from memory. Needs read.",
                                       "Example: keshd app runtime --language node"})
                     .with_args(target_args(false))
                     .with_arg(Arg::option("language").with_help("node, python, go, php or java")));
  subs.push_back(Command("sessions", "The sessions opened on the app")
                     .with_paragraphs({"Example: keshd app sessions --app 记账"})
                     .with_args(target_args(false)));
  subs.push_back(checkout_group());
  // Here --name is a current option, so it has no hidden twin as in `create`. The other hidden
  // options cover settings that the help places under `access` and `gate`: the four auth ones have
  // counterparts among the options of `gate set`.
  subs.push_back(
      Command("update", "Rename the app or change its type")
          .with_paragraphs(
              {"The reply's `notes` say when each change takes effect. Who may work on it: `access`; "
               "who may open the site: `gate`. Needs admin.",
               "Example: keshd app update --name 账本"})
          .with_args(target_args(false))
          .with_arg(Arg::option("name").with_help("A new name; the URL stays"))
          .with_arg(Arg::option("app_type")
                        .with_long("type")
                        .with_help("static_web, slides, data_app, imported (next deploy)"))
          .with_args({former("old_visibility", "visibility"), former("old_auth_mode", "auth-mode"),
                      former("old_auth_audience", "auth-audience"), former("old_auth_scope", "auth-scope"),
                      former("old_auth_rules", "auth-rules")}));
  // Without `detach` the command waits for the operation; with it, the id comes back at once for a
  // later `op wait`. The last flag is written out instead of using `former`, which builds an
  // option that takes a value.
  subs.push_back(
      Command("deploy", "Build the checkout here and publish it")
          .with_paragraphs({"Commit and push first. keshd runs it: if this command is killed, `keshd app "
                            "op wait <op>` waits again. Needs write.",
                            "Example: keshd app deploy"})
          .with_arg(Arg::flag("detach").with_help("Return the operation id at once"))
          .with_args(target_args(false))
          .with_arg(Arg::flag("migration").with_help("This deploy carries a database migration"))
          .with_arg(Arg::flag("move_domain").with_help("Move to the app-code domain once it succeeds"))
          .with_arg(Arg::flag("old_use_app_code_domain").with_long("use-app-code-domain").hidden_arg()));
  // `since` is text because it carries a unit, as in 5m or 2h. Its bound of 7d and the 200 of
  // `limit` stand only in the help; the grammar itself asks no more than a number for `limit`.
  subs.push_back(Command("logs", "The deployed app's own output")
                     .with_paragraphs({"Example: keshd app logs --since 5m --grep error"})
                     .with_args(target_args(false))
                     .with_arg(Arg::option("since").with_help("30m (default), 2h, 1d — at most 7d"))
                     .with_arg(Arg::option("limit").u64().with_help("Default 50, at most 200"))
                     .with_arg(Arg::option("kind").with_help("app (default), request, or all"))
                     .with_arg(Arg::option("grep").with_help("Only entries containing this text"))
                     .with_arg(Arg::option("request_id").with_help("Only this request's entries"))
                     .with_arg(former("old_contains", "contains")));
  // The selector comes from the same helper as in `deploy`, where it may be left out. The help
  // demands it here, so that rule has to be checked by the code that runs the command.
  subs.push_back(Command("undeploy", "Take the site offline; keep the app, code and data")
                     .with_paragraphs({"Needs --id or --app, and admin. Waits like deploy.",
                                       "Example: keshd app undeploy --app 记账"})
                     .with_args(target_args(false))
                     .with_arg(Arg::flag("detach").with_help("Return the operation id at once")));
  subs.push_back(op_command());
  // The order is undeploy, then rm: the first keeps app, code and data, the second deletes the
  // app. As with `files purge`, a line without `yes` still parses.
  subs.push_back(
      Command("rm", "Delete the app; its repository is archived. No undo")
          .with_alias("delete")
          .with_paragraphs({"Undeploy it first. Needs --id or --app, --yes, and admin held directly.",
                            "Example: keshd app rm --app 记账 --yes"})
          .with_args(target_args(false))
          .with_arg(Arg::flag("yes").with_help("Yes, delete it")));
  // A builder above has no effect until its result is pushed here.
  subs.push_back(access_group());
  subs.push_back(gate_group());
  subs.push_back(files_group());
  subs.push_back(env_group());
  subs.push_back(cron_group());
  subs.push_back(domain_group());
  subs.push_back(data_group());
  subs.push_back(agent_group());
  subs.push_back(action_group());
}

}  // namespace keshd::cli::app
