// The daemon and process commands and the test client.
#include "cli/tree.hpp"

namespace keshd::cli {

// Each function here only builds the grammar of one command; nothing runs while the tree is put
// together. `-d` has to stay declared although it has no effect, because a script that still
// passes it would otherwise fail at parsing, before the daemon starts.
Command start_command() {
  return Command("start", "Start the daemon (writes ~/.keshd/keshd.pid while running)")
      .with_arg(Arg::flag("daemonize")
                    .with_short('d')
                    .with_help("Accepted and ignored: `start` always runs in the foreground and leaves "
                               "backgrounding to whatever launched it (the desktop app, a service manager, "
                               "`nohup`). Kept so older scripts still parse"))
      .with_arg(Arg::option("config").path());
}

// Takes no argument of its own: the process to signal is found through the pidfile that `start`
// writes, so the two depend on the same file.
Command stop_command() {
  return Command("stop", "Stop the running daemon (SIGTERM via pidfile)");
}

Command status_command() {
  return Command("status", "Show daemon status (reads the pidfile)");
}

// The URL is not marked required, unlike the positionals of `test-client`, and that is what keeps
// a bare `keshd init` valid for the guided walk-through.
Command init_command() {
  return Command("init", "Onboard this daemon. Without args, walks you through the iOS side")
      .with_arg(
          Arg::positional("join_url").with_help("`quorval://invite?token=...` URL from the iOS Actors tab"));
}

Command manage_command() {
  return Command("manage", "Interactive headless configuration (LLM providers + team share secrets)")
      .with_paragraphs({"For onboarding, use `keshd init`. This menu covers the settings that are otherwise "
                        "easiest from the desktop app or the browser setup UI."});
}

// Ids use underscores where the command line uses dashes, as `config_file` is `--config-file` in
// the help texts, so renaming an id also changes what users type.
Command setup_command() {
  return Command("setup", "Print the setup URL for a running daemon, and open it by default")
      .with_paragraphs(
          {"The browser UI covers onboarding and every daemon setting, so a fresh install needs no "
           "`config`/`channel` flags. Requires `keshd start` to be running — the URL is its "
           "loopback listener."})
      .with_arg(Arg::flag("print_only")
                    .with_help("Print the URL instead of opening a browser (for headless hosts)"));
}

// The file names are plain help text with no link to the code that deletes, so a change to the set
// of state files has to be repeated here by hand.
Command clear_command() {
  return Command(
             "clear",
             "Delete local daemon state (daemon.toml, members.toml, sessions.toml, backend.toml, "
             "workspaces.toml). Use before running `init` against a different team or after revoking access")
      .with_arg(Arg::flag("force").with_help("Skip the interactive confirmation prompt"));
}

// Positionals are filled in the order they are added, so reordering the `with_arg` calls changes
// the meaning of existing command lines. For `test-client e2e tok /repo hello`, the token is
// `tok`, the worktree `/repo` and the prompt `hello`. `--config` belongs to the parent and is not
// global, unlike the one in `config_command()`.
Command test_client_command() {
  return Command("test-client",
                 "Test: simulate an iOS client — connect to broker, send commands, watch events")
      .with_arg(Arg::option("config").path().with_help("Config file path (uses same daemon.toml)"))
      .with_subcommand(Command("watch", "Watch all events from the daemon (subscribe to all topics)"))
      .with_subcommand(Command("start-agent", "Send a StartAgent command")
                           .with_arg(Arg::positional("worktree").required_arg())
                           .with_arg(Arg::positional("prompt").required_arg()))
      .with_subcommand(Command("announce", "Send a PeerAnnounce (authenticate with token)")
                           .with_arg(Arg::positional("token").required_arg()))
      .with_subcommand(Command("e2e", "Full E2E: announce → start agent → watch events (single connection)")
                           .with_arg(Arg::positional("token").required_arg())
                           .with_arg(Arg::positional("worktree").required_arg())
                           .with_arg(Arg::positional("prompt").required_arg()));
}

Command doctor_command() {
  return Command("doctor", "Report install status of keshd / the managed Node / pi / git as JSON");
}

Command install_pi_command() {
  return Command(
             "install-pi",
             "Install or repair the managed pi runtime: the pinned Node.js, then pi and the MCP SDK on it "
             "(`npm ci` in <keshd cache>/pi)")
      .with_arg(Arg::flag("force").with_help("Reinstall even if the locked version is already present"));
}

Command install_service_command() {
  return Command(
      "install-service",
      "Register keshd as a user-level background service (launchd / systemd-user / scheduled task) "
      "and start it");
}

Command uninstall_service_command() {
  return Command("uninstall-service", "Stop and remove the keshd background service");
}

// The flags match the fields of `update::Options`. `update::run()` looks at `check` first and
// passes no options on to that branch, so `update --check --force` only reports and installs
// nothing.
Command update_command() {
  return Command(
             "update",
             "Replace the standalone keshd (`<keshd home>/bin/keshd`) with the latest build on its release "
             "channel, then restart the service. A running daemon also checks by itself; `[update] auto = "
             "false` turns that off")
      .with_arg(Arg::flag("check").with_help("Only report the current and the latest version"))
      .with_arg(Arg::flag("force").with_help("Reinstall even when already on the channel's version"))
      .with_arg(Arg::flag("no_restart").with_help("Replace the binary but leave the running daemon alone"));
}

}  // namespace keshd::cli
