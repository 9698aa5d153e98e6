// `keshd update` as a user meets it: a copy of the real program installed as
// the standalone <keshd home>/bin/keshd, a loopback release channel, and a
// stand-in systemctl.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "daemon/lock.hpp"
#include "fakes/release_channel.hpp"
#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::update_tests {
namespace {

namespace fs = std::filesystem;
using quorval::testing::RunResult;

// Each test gets its own temporary home with a copy of the program in it and its own loopback
// channel. A test publishes a release, runs the program as a child process, then compares the exit
// code, the output and the files left in the home. Nothing is published in SetUp, so a test that
// needs a release has to publish it before it calls run.
class UpdateCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bin directory has to exist before the program can be copied into it.
    fs::create_directories(standalone().parent_path());
    program_.emplace(KESHD_BINARY, standalone());
    // Taken before any update runs, so a test can later tell by size whether the original program
    // is still in place or has moved to the .old file.
    program_size_ = fs::file_size(standalone());
    // A systemctl that knows no keshd service unless told, and records its calls.
    const fs::path bin = home_.home() / "fake-bin";
    // The script appends its arguments to calls.log, then looks for the whole word is-enabled,
    // which is why $* is padded with spaces. That query exits 1 unless a file named `enabled` lies
    // beside the script; other calls exit 0. A test therefore switches the service on by creating
    // that file.
    write_file(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> \"" + (bin / "calls.log").string() +
                                      "\"\ncase \" $* \" in\n  *\" is-enabled \"*) [ -e \"" +
                                      (bin / "enabled").string() + "\" ] || exit 1 ;;\nesac\nexit 0\n");
    // Without the execute bit a PATH lookup would not run the script.
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The script's directory goes first so that a bare `systemctl` finds it before a real one.
    // PATH may be unset, and a null pointer must not be appended to a string, hence the fallback.
    home_.set_env("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    home_.set_env("KESHD_UPDATE_BASE_URL", channel_.base());
  }

  fs::path standalone() const { return home_.keshd_home() / "bin/keshd"; }
  fs::path fake_bin() const { return home_.home() / "fake-bin"; }

  // Puts the program's path in front as argv[0], so callers pass just the arguments. No
  // environment is handed over here: PATH and the channel URL reach the child through
  // home_.set_env.
  static RunResult run(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return quorval::testing::run(args);
  }

  // Before the home, so the home and every file the test left in it are gone
  // before the next test may copy the program.
  std::optional<quorval::testing::ProgramCopy> program_;
  std::uintmax_t program_size_ = 0;
  quorval::testing::TempHome home_;
  ReleaseChannel channel_;
};

// Runs the built binary, not the standalone copy, since a check is allowed from anywhere. The
// channel's `v0.4.2` is printed without its `v`, and the zero download count shows that the
// manifest alone answers a check.
TEST_F(UpdateCommandTest, CheckWorksFromAnyCopyOfTheProgram) {
  channel_.publish("v0.4.2", fake_build("0.4.2"));
  const RunResult result = run(KESHD_BINARY, {"update", "--check"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "channel  " + channel_.base() +
                            "\n"
                            "current  0.4.1-beta.135\n"
                            "latest   0.4.2\n"
                            "An update is available: run `keshd update`.\n");
  EXPECT_EQ(channel_.downloads(), 0u);
}

TEST_F(UpdateCommandTest, CheckTellsWhenUpToDateOrWithoutABuild) {
  channel_.publish("0.4.1-beta.135", fake_build("0.4.1-beta.135"));
  RunResult result = run(KESHD_BINARY, {"update", "--check"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("latest   0.4.1-beta.135\nkeshd is up to date.\n")) << result.out;

  // The newer release now has a build for another platform only. The check still exits 0, because
  // a missing build is an answer and not a failure.
  channel_.publish("0.4.2", fake_build("0.4.2"), "macos-x86_64");
  result = run(KESHD_BINARY, {"update", "--check"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("latest   0.4.2\nThat release has no build for linux-x86_64.\n"))
      << result.out;
}

// The server does answer here, but `{}` does not parse as a release manifest. The failure goes to
// stderr with its cause and exit code 1, and stdout stays empty.
TEST_F(UpdateCommandTest, CheckReportsAnUnreachableChannel) {
  channel_.set_manifest("{}");
  const RunResult result = run(KESHD_BINARY, {"update", "--check"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: parse " + channel_.manifest_url() + "\n\nCaused by:\n"))
      << result.err;
}

TEST_F(UpdateCommandTest, AnotherCopyIsNotUpdatedAndDownloadsNothing) {
  channel_.publish("0.4.2", fake_build("0.4.2"));
  const RunResult result = run(KESHD_BINARY, {"update"});
  EXPECT_EQ(result.exit_code, 1);
  // The expected path is made canonical because the message names the resolved location of the
  // running program.
  EXPECT_EQ(result.err,
            "Error: this keshd runs from " + fs::canonical(KESHD_BINARY).string() +
                ", not the standalone install at " + standalone().string() +
                "; it is updated by whatever installed it (the desktop app, a container image, or a "
                "source build)\n");
  // Stricter than a download count of zero: the refusal comes before even the manifest is
  // requested.
  EXPECT_TRUE(channel_.server().requests().empty());
}

TEST_F(UpdateCommandTest, InstallsWithoutRestartingWhenAskedTo) {
  channel_.publish("v0.4.2", fake_build("0.4.2"));
  const RunResult result = run(standalone(), {"update", "--no-restart"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string old = standalone().string() + ".old";
  EXPECT_EQ(result.out, "checking " + channel_.manifest_url() + "\ninstalled keshd 0.4.2 at " +
                            standalone().string() + " (was 0.4.1-beta.135; the previous binary is kept at " +
                            old + ")\nThe running daemon is unchanged; restart it to run 0.4.2.\n");
  EXPECT_EQ(read_file(standalone()), fake_build("0.4.2"));
  // The .old file has the size of the original program, so the replaced binary was kept and not
  // the new one.
  EXPECT_EQ(fs::file_size(old), program_size_);
  // The install leaves a pending record naming both versions, with a boot count that starts at 0.
  // The comparison is byte for byte, so a change in indentation, key order or the missing final
  // newline fails it.
  EXPECT_EQ(read_file(standalone().parent_path() / "update-state.json"),
            "{\n  \"pending\": {\n    \"from_version\": \"0.4.1-beta.135\",\n    \"to_version\": \"0.4.2\",\n"
            "    \"boot_attempts\": 0\n  }\n}");
  EXPECT_FALSE(fs::exists(fake_bin() / "calls.log"));  // no restart was tried
}

TEST_F(UpdateCommandTest, AfterInstallingItRestartsTheService) {
  // With this file present the scripted systemctl answers is-enabled with exit 0, so the update
  // goes on to restart the service.
  write_file(fake_bin() / "enabled", "");
  channel_.publish("0.4.2", fake_build("0.4.2"));
  const RunResult result = run(standalone(), {"update"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(")\nrestarted the keshd service on 0.4.2.\n")) << result.out;
  // A substring search lets other arguments stand before `restart` in the logged call.
  EXPECT_NE(read_file(fake_bin() / "calls.log").find("restart com.quorval.keshd.service"), std::string::npos);
}

// Neither the `enabled` file nor a daemon lock or pid file is created, so there is nothing to
// restart. The leading `)` in the expected text is the end of the install message, which ties the
// last line directly to it.
TEST_F(UpdateCommandTest, WithNoServiceAndNoDaemonItStartsNextTime) {
  channel_.publish("0.4.2", fake_build("0.4.2"));
  const RunResult result = run(standalone(), {"update"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(")\nkeshd is not running; it starts on 0.4.2 next time.\n")) << result.out;
}

TEST_F(UpdateCommandTest, ADaemonOutsideTheServiceManagerIsLeftToTheUser) {
  // This test process stands in for a hand-started daemon: it holds the
  // home's lock and the pid file names it.
  auto lock = keshd::daemon::acquire_daemon_lock_at(home_.keshd_home() / "run/keshd.lock",
                                                    std::chrono::milliseconds(0));
  ASSERT_TRUE(lock.has_value());
  write_file(home_.keshd_home() / "run/keshd.pid", std::to_string(::getpid()));
  channel_.publish("0.4.2", fake_build("0.4.2"));
  const RunResult result = run(standalone(), {"update"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(
      ")\nkeshd is running outside a service manager; restart it to run 0.4.2: keshd stop && keshd start\n"))
      << result.out;
}

TEST_F(UpdateCommandTest, TheInstalledVersionIsUpToDateUnlessForced) {
  channel_.publish("0.4.1-beta.135", fake_build("0.4.1-beta.135"));
  RunResult result = run(standalone(), {"update"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "checking " + channel_.manifest_url() +
                            "\nkeshd 0.4.1-beta.135 is up to date (the channel has 0.4.1-beta.135).\n");
  EXPECT_EQ(channel_.downloads(), 0u);

  // The fake build's bytes differ from those of the copied program, so reading them back proves
  // that --force replaced the file although the version is the same.
  result = run(standalone(), {"update", "--force", "--no-restart"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(standalone()), fake_build("0.4.1-beta.135"));
}

TEST_F(UpdateCommandTest, AFailedInstallLeavesTheProgramInPlace) {
  const std::string path = channel_.publish("0.4.2", fake_build("0.4.2"));
  // The manifest keeps the digest of the 0.4.2 build while the server now sends other bytes of
  // equal length. A size comparison would miss that, so the SHA-256 check has to catch it.
  channel_.set_file(path, fake_build("0.4.9"));  // same size, other digest
  const RunResult result = run(standalone(), {"update"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("Error: " + channel_.server().url() + path + ": SHA-256 "))
      << result.err;
  // An unchanged size and no .old file show that the failure came before the installed program was
  // touched.
  EXPECT_EQ(fs::file_size(standalone()), program_size_);
  EXPECT_FALSE(fs::exists(standalone().string() + ".old"));
}

TEST_F(UpdateCommandTest, WithoutAChannelItSaysHowToNameOne) {
  // Replaces the URL from SetUp before the child starts. A value of nothing but spaces counts as
  // no channel at all.
  home_.set_env("KESHD_UPDATE_BASE_URL", "   ");
  const RunResult result = run(standalone(), {"update", "--check"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(
      result.err,
      "Error: this keshd build has no release channel to update from (source builds and container images are "
      "rebuilt instead); set KESHD_UPDATE_BASE_URL to point at one\n");
}

}  // namespace
}  // namespace keshd::update_tests
