/*
 * Checks how the daemon is installed, restarted and removed as a user service, and what text the
 * systemd and launchd definitions hold. The fixture tests run against a temporary home and a fake
 * systemctl that logs its arguments one call per line, so they compare both the files left on disk
 * and the exact order of commands. The remaining tests call the platform classes directly and look
 * at the rendered text, the definition path or the refusal message. Where systemd-analyze is
 * installed, one of them also has it read the rendered unit.
 */
#include "daemon/service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "daemon/lock.hpp"
#include "daemon/pidfile.hpp"
#include "fakes/fake_systemctl.hpp"
#include "fakes/files.hpp"
#include "platform/launchd.hpp"
#include "platform/systemd.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::service {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;
using testing::FakeSystemctl;

// Splits PATH at each colon and asks whether the program can be executed in one of the
// directories. An unset PATH counts as empty, and empty entries are skipped instead of standing
// for the current directory.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// home_ is declared first because both the layout and the fake systemctl are built from it.
class ServiceTest : public ::testing::Test {
 protected:
  fs::path unit_path() const { return home_.home() / ".config/systemd/user/com.quorval.keshd.service"; }
  fs::path managed_binary() const { return home_.keshd_home() / "bin" / "keshd"; }
  // The content is not a runnable program. Existence is enough here, since systemctl is a fake and
  // nothing starts the file.
  void install_binary() const { write_file(managed_binary(), "binary"); }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  FakeSystemctl systemctl_{home_};
};

TEST_F(ServiceTest, MissingBinaryFailsAndWritesNothing) {
  auto installed = install_service(layout_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message, "keshd binary not found at " + managed_binary().string());
  EXPECT_FALSE(fs::exists(unit_path()));
  // The empty log shows that the binary is looked for before systemctl is first run.
  EXPECT_EQ(systemctl_.calls(), "");
}

TEST_F(ServiceTest, FirstInstallWritesTheUnitAndEnablesIt) {
  install_binary();
  ASSERT_TRUE(install_service(layout_).has_value());
  const fs::path logs = home_.keshd_home() / "logs";
  // The whole text is compared, so a changed order or a lost blank line fails. The program path is
  // in quotes, while the log paths follow "append:" bare.
  EXPECT_EQ(read_file(unit_path()),
            "[Unit]\n"
            "Description=keshd daemon\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"" +
                managed_binary().string() +
                "\" start\n"
                "Restart=always\n"
                "RestartSec=10\n"
                "LimitNOFILE=65536\n"
                "StandardOutput=append:" +
                (logs / "keshd.out.log").string() +
                "\n"
                "StandardError=append:" +
                (logs / "keshd.err.log").string() +
                "\n"
                "\n"
                "[Install]\n"
                "WantedBy=default.target\n");
  EXPECT_TRUE(fs::is_directory(logs));
  // The order matters: the is-enabled query picks between a first start and a restart, and systemd
  // must reload its units before it can enable the file just written.
  EXPECT_EQ(systemctl_.calls(),
            "--user is-enabled --quiet com.quorval.keshd.service\n"
            "--user daemon-reload\n"
            "--user enable --now com.quorval.keshd.service\n");
}

TEST_F(ServiceTest, SecondInstallRewritesTheUnitAndRestarts) {
  install_binary();
  // An old unit must be overwritten, not kept. Being enabled is what turns the last command from
  // "enable --now" into "restart", which makes a running daemon pick up the new unit.
  write_file(unit_path(), "stale");
  systemctl_.set_enabled(true);
  ASSERT_TRUE(install_service(layout_).has_value());
  EXPECT_TRUE(read_file(unit_path()).starts_with("[Unit]\n"));
  EXPECT_EQ(systemctl_.calls(),
            "--user is-enabled --quiet com.quorval.keshd.service\n"
            "--user daemon-reload\n"
            "--user restart com.quorval.keshd.service\n");
}

TEST_F(ServiceTest, FailedStartKeepsTheUnitForTheNextTry) {
  install_binary();
  systemctl_.fail("enable");
  auto installed = install_service(layout_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message, "systemctl enable failed");
  // The file outlives the failed command, so a later install only has to get systemctl to succeed.
  EXPECT_TRUE(fs::exists(unit_path()));

  // Reporting the service as enabled moves the second install onto the restart branch, whose
  // failure is named after its own command.
  systemctl_.set_enabled(true);
  systemctl_.fail("restart");
  EXPECT_EQ(install_service(layout_).error().message, "systemctl restart failed");
}

TEST_F(ServiceTest, MissingSystemctlIsReportedAfterTheUnitIsWritten) {
  install_binary();
  // PATH names a directory this test never creates, so no systemctl can be found, neither the fake
  // nor a real one.
  home_.set_env("PATH", (home_.home() / "empty-path").string());
  auto installed = install_service(layout_);
  ASSERT_FALSE(installed.has_value());
  // This is the text for ENOENT, which is 2: the program could not be launched at all, unlike a
  // systemctl that ran and failed.
  EXPECT_EQ(installed.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(unit_path()));
}

TEST_F(ServiceTest, UninstallDisablesAndRemovesTheUnit) {
  install_binary();
  ASSERT_TRUE(install_service(layout_).has_value());
  ASSERT_TRUE(uninstall_service().has_value());
  EXPECT_FALSE(fs::exists(unit_path()));
  // Only the end of the log is compared, because the install above has already written its own
  // calls to it.
  EXPECT_TRUE(systemctl_.calls().ends_with("--user disable --now com.quorval.keshd.service\n"));
}

TEST_F(ServiceTest, UninstallWithNothingInstalledSucceeds) {
  // Uninstall must succeed even though a disable command would fail, so removing a service that is
  // not there can be repeated.
  systemctl_.fail("disable");
  EXPECT_TRUE(uninstall_service().has_value());
}

// The cases build on each other: the pid file written in one is still there in the next, and the
// service is enabled only near the end. Moving a case changes what it tests.
TEST_F(ServiceTest, RestartInstalledTellsTheThreeCasesApart) {
  // No service and no daemon.
  EXPECT_EQ(restart_installed(layout_), ServiceRestart::NotRunning);

  // A pid file naming a live process (this one) while the home's lock is
  // free: no daemon runs here.
  ASSERT_TRUE(keshd::daemon::write_pidfile(layout_).has_value());
  EXPECT_EQ(restart_installed(layout_), ServiceRestart::NotRunning);

  {
    // No service, but a daemon started by hand (this process stands in for it
    // by holding the lock).
    auto lock = keshd::daemon::acquire_daemon_lock(layout_);
    ASSERT_TRUE(lock.has_value());
    // The pid file from the case before still names this process; the held lock is the only
    // difference, and it turns the answer from NotRunning into RunningUnmanaged. The lock is
    // released at the end of this block, so the next case finds it free.
    EXPECT_EQ(restart_installed(layout_), ServiceRestart::RunningUnmanaged);
  }

  // A pid file that names no live process.
  write_file(home_.keshd_home() / "run" / "keshd.pid", "garbage");
  EXPECT_EQ(restart_installed(layout_), ServiceRestart::NotRunning);

  // An enabled service is restarted even though the pid file is garbage and no daemon holds the
  // lock.
  systemctl_.set_enabled(true);
  EXPECT_EQ(restart_installed(layout_), ServiceRestart::Restarted);
  EXPECT_TRUE(systemctl_.calls().ends_with("--user restart com.quorval.keshd.service\n"));

  systemctl_.fail("restart");
  EXPECT_EQ(restart_installed(layout_).error().message, "systemctl restart failed");
}

// systemd's own reader is the oracle: `systemd-analyze verify` parses the
// unit and checks that the program it names exists and can be run.
TEST(SystemdUnitTest, SystemdReadsTheExactPaths) {
  quorval::testing::TempHome home;
  // Each directory name holds a character that could be misread in a unit file: a space, a percent
  // sign, a dollar sign and an ampersand.
  const fs::path dir = home.home() / "a b" / "100%" / "$HOME" / "it&s";
  const fs::path program = dir / "keshd";
  fs::create_directories(dir);
  // A real executable is needed, because the verification below checks that the program can be
  // run.
  fs::copy_file("/bin/true", program);
  platform::SystemdUserService systemd("com.quorval.keshd");
  auto text = systemd.render(
      {.program = program, .out_log = dir / "keshd.out.log", .err_log = dir / "keshd.err.log"});
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The percent sign is doubled because systemd takes a single one as the start of a specifier, so
  // "100%" becomes "100%%"; the space is covered by the quotes. The temporary home's own path is
  // inserted unescaped, so it must hold no percent sign.
  EXPECT_NE(text->find("ExecStart=\"" + (home.home() / "a b/100%%/$HOME/it&s/keshd").string() + "\" start\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(
      text->find("StandardOutput=append:" + (home.home() / "a b/100%%/$HOME/it&s/keshd.out.log").string()),
      std::string::npos)
      << *text;

  const fs::path unit = home.home() / "com.quorval.keshd.service";
  write_file(unit, *text);
  // The skip comes after the text checks, so those still run on a machine without the tool.
  if (!on_path("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  auto verified = quorval::testing::run({"systemd-analyze", "verify", unit.string()});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // A setting systemd cannot read is only warned about and skipped.
  EXPECT_EQ(verified.err.find("ignoring"), std::string::npos) << verified.err;

  // The oracle does tell a wrong path: the same unit naming a missing program fails.
  fs::remove(program);
  EXPECT_NE(quorval::testing::run({"systemd-analyze", "verify", unit.string()}).exit_code, 0);
}

TEST(SystemdUnitTest, PathsSystemdCannotHoldAreRefused) {
  platform::SystemdUserService systemd("com.quorval.keshd");
  // A line break would end ExecStart and let the rest of the path be read as a setting of its own.
  // The others hold a single quote, a double quote and a backslash, the characters the message
  // names.
  for (const fs::path program :
       {"/x\nExecStartPre=/bin/evil/keshd", "/it's/keshd", "/q\"/keshd", "/b\\s/keshd"}) {
    auto text = systemd.render({.program = program, .out_log = "/o", .err_log = "/e"});
    ASSERT_FALSE(text.has_value()) << program;
    EXPECT_EQ(text.error().message, "systemd cannot run " + program.string() +
                                        ": the path holds a quote, a backslash or a control character");
  }
  // Log paths are refused for a control character, and the message names no quotes or backslashes,
  // unlike the one for the program. The line break here would otherwise add an ExecStartPre line.
  auto text =
      systemd.render({.program = "/p", .out_log = "/logs\nExecStartPre=/bin/evil/out.log", .err_log = "/e"});
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(
      text.error().message,
      "systemd cannot write to /logs\nExecStartPre=/bin/evil/out.log: the path holds a control character");
}

// An absolute XDG_CONFIG_HOME replaces ~/.config. A relative one counts as unset, as the XDG base
// directory specification asks, so "relative" and no value give the same path under /home/u.
TEST(SystemdUnitTest, FollowsXdgConfigHome) {
  quorval::testing::TempHome home;
  platform::SystemdUserService systemd("com.quorval.keshd");
  home.set_env("XDG_CONFIG_HOME", "/elsewhere/config");
  EXPECT_EQ(systemd.definition_path("/home/u"), "/elsewhere/config/systemd/user/com.quorval.keshd.service");
  home.set_env("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(systemd.definition_path("/home/u"), "/home/u/.config/systemd/user/com.quorval.keshd.service");
  home.set_env("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(systemd.definition_path("/home/u"), "/home/u/.config/systemd/user/com.quorval.keshd.service");
}

TEST(LaunchdPlistTest, PropertyListHasTheKeysInOrderWithEscapedPaths) {
  platform::LaunchdAgent launchd("com.quorval.keshd");
  EXPECT_EQ(launchd.definition_path("/Users/u"), "/Users/u/Library/LaunchAgents/com.quorval.keshd.plist");
  // The output log path holds the characters XML reserves in text: "R&D <1>" must come out as
  // "R&amp;D &lt;1&gt;", or the plist would not parse.
  auto text = launchd.render({.program = "/Users/u/.keshd/bin/keshd",
                              .out_log = "/Users/u/R&D <1>/keshd.out.log",
                              .err_log = "/Users/u/.keshd/logs/keshd.err.log"});
  ASSERT_TRUE(text.has_value());
  // The program and its "start" argument are separate array entries, so the path needs no shell
  // quoting.
  EXPECT_EQ(*text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.quorval.keshd</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Users/u/.keshd/bin/keshd</string>\n"
            "    <string>start</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "  <key>KeepAlive</key>\n"
            "  <true/>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/Users/u/R&amp;D &lt;1&gt;/keshd.out.log</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/Users/u/.keshd/logs/keshd.err.log</string>\n"
            "</dict>\n"
            "</plist>\n");
}

}  // namespace
}  // namespace keshd::daemon::service
