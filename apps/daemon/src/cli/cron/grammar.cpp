/*
 * Builds the part of the command tree that describes the cron subcommands: names, aliases, help
 * text and arguments. declare_subcommands appends them to a group command it is given, using
 * job_command for those that take just a job id and create_command for the one with many options.
 * Nothing is parsed or run here. Arguments refer to one another by id string, so renaming an id
 * means changing the conflicts and needs calls that mention it.
 */
#include "cli/cron/grammar.hpp"

namespace keshd::cli::cron {
namespace {

// Shared shape of disable, enable, rm, run and runs: one required positional with the id "job" and
// one example paragraph. Callers add an alias to the returned command where they want one, as
// disable does with "pause".
Command job_command(const char* name, const char* about, const char* example) {
  return Command(name, about).with_paragraphs({example}).with_arg(Arg::positional("job").required_arg());
}

// The three schedule options --at, --every and --cron share the group "when", and none of them is
// marked required by itself. The prompt comes from either message or message_file, which are
// declared as conflicting. Two options lean on another: tz needs cron, and channel needs to.
Command create_command() {
  return Command("create", "Create a job. Exactly one of --at, --every, --cron")
      .with_alias("add")
      .with_paragraphs(
          {"The job runs the message as a prompt, unattended with full access. To post each result to "
           "the chat you are in, pass this run's reply token as --to (stored as a stable chat id). "
           "Without --to, results stay in the job's run history.",
           "Example: keshd cron create 日报 --cron \"0 9 * * 1-5\" --tz Asia/Shanghai --message "
           "\"汇总昨天的进展\" --to <reply_token>"})
      .with_arg(Arg::positional("name").required_arg().with_help("Job name"))
      .with_arg(Arg::option("message").with_help("The prompt each run executes").conflicts("message_file"))
      .with_arg(Arg::option("message_file").path().with_help("Read the prompt from a file (`-` for stdin)"))
      .with_arg(Arg::option("at").in_group("when").with_help(
          "Once, at an ISO-8601 time with offset (2026-12-01T09:00:00+08:00)"))
      .with_arg(
          Arg::option("every").in_group("when").with_help("Repeatedly, every interval: 90s, 30m, 2h, 1d"))
      .with_arg(Arg::option("cron").in_group("when").with_help("Repeatedly, on a 5-field cron expression"))
      .with_arg(Arg::option("tz").needs("cron").with_help(
          "IANA timezone for --cron. Default: this machine's local time"))
      .with_arg(Arg::option("description").with_help("What the job does, for people reading the list"))
      .with_arg(Arg::option("to").with_help("Where to post each result: this run's reply token (the chat you "
                                            "are in), or a channel's own target "
                                            "with --channel (wecom single:<userid> / group:<chatid>)"))
      .with_arg(Arg::option("channel").needs("to").with_help(
          "The channel for a --to that is not a reply token: wecom, feishu, discord, email, kook, wechat, "
          "seatalk"))
      .with_arg(Arg::flag("workspace")
                    .with_help("Store it with this workspace (the current directory) instead of the global "
                               "list. Only for jobs that "
                               "must run in that folder"));
}

}  // namespace

void declare_subcommands(Command& group) {
  // Help pages list subcommands in the order they are appended, so the order of these calls is the
  // order the operator reads.
  group.subcommands.push_back(
      Command("ls", "Jobs in the global list, or this workspace's with --workspace")
          .with_paragraphs({"Example: keshd cron ls -o table"})
          .with_arg(Arg::flag("workspace")
                        .with_help("This workspace's jobs (the current directory's) instead of global")));
  group.subcommands.push_back(create_command());
  // The alias is attached to the command job_command returns, before it is moved into the list,
  // and pairs with "resume" on enable below.
  group.subcommands.push_back(job_command("disable", "Stop a job from running until enabled again",
                                          "Example: keshd cron disable <job-id>")
                                  .with_alias("pause"));
  group.subcommands.push_back(
      job_command("enable", "Let a disabled job run again", "Example: keshd cron enable <job-id>")
          .with_alias("resume"));
  group.subcommands.push_back(
      job_command("rm", "Delete a job and its run history", "Example: keshd cron rm <job-id>"));
  group.subcommands.push_back(job_command("run", "Run a job now, once, without changing its schedule",
                                          "Example: keshd cron run <job-id>"));
  group.subcommands.push_back(
      job_command("runs", "A job's last 10 runs", "Example: keshd cron runs <job-id>"));
}

}  // namespace keshd::cli::cron
