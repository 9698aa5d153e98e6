// `keshd setup` and `keshd clear` as a user runs them: the real program
// against a throw-away home.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "daemon/lock.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::setup_tests {
namespace {

namespace fs = std::filesystem;
using quorval::testing::RunOptions;
using quorval::testing::RunResult;

using test_files::read_file;
using test_files::write_file;

// Runs the built program with these arguments and waits for its result. Tests that need a special
// environment or text on standard input pass it through options; the others use the defaults.
RunResult keshd(const std::vector<std::string>& args, RunOptions options = {}) {
  std::vector<std::string> argv{KESHD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return quorval::testing::run(argv, options);
}

// gtest builds a new fixture object for each test, so each starts with its own home, and files
// written by one test are not there for the next.
class SetupTest : public ::testing::Test {
 protected:
  fs::path run_dir() const { return home_.keshd_home() / "run"; }
  quorval::testing::TempHome home_;
};

// Both files are trimmed before use: the port loses its newline and the token the spaces on either
// side, so `8123` and `tok-en` go into the address. Comparing the whole output proves that nothing
// else is printed.
TEST_F(SetupTest, PrintOnlyPrintsTheTrimmedAddressAndNothingElse) {
  write_file(run_dir() / "keshd.http.port", "8123\n");
  write_file(run_dir() / "keshd.http.token", "  tok-en  \n");
  auto r = keshd({"setup", "--print-only"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "http://127.0.0.1:8123/v1/setup?access_token=tok-en\n");
  EXPECT_EQ(r.err, "");
}

// No file is written, so the port file is the first thing missed. Its path appears in the error
// together with the hint to start the daemon.
TEST_F(SetupTest, WithoutARunningDaemonSaysSo) {
  auto r = keshd({"setup", "--print-only"});
  EXPECT_EQ(r.exit_code, 1);
  const auto port = (run_dir() / "keshd.http.port").string();
  EXPECT_EQ(r.err, "Error: cannot read " + port +
                       " (No such file or directory (os error 2)).\nIs the daemon running? Start it with "
                       "`keshd start`.\n");
}

// With the port present, the failure moves on to the token file. This message has no hint about
// starting the daemon.
TEST_F(SetupTest, MissingTokenFileIsNamed) {
  write_file(run_dir() / "keshd.http.port", "8123");
  auto r = keshd({"setup", "--print-only"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: cannot read " + (run_dir() / "keshd.http.token").string() +
                       " (No such file or directory (os error 2))\n");
}

TEST_F(SetupTest, OpensTheAddressWithTheDesktopOpener) {
  write_file(run_dir() / "keshd.http.port", "8123");
  write_file(run_dir() / "keshd.http.token", "abc");
  const fs::path bin = home_.home() / "bin";
  const fs::path seen = home_.home() / "opened";
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\nexit 3\n");
  // The file must be executable to be started as a program.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto r = keshd({"setup"}, {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(r.exit_code, 0) << r.err;  // the opener's own status is not examined
  EXPECT_EQ(r.out, "Opening http://127.0.0.1:8123/v1/setup?access_token=abc\n");
  // This holds only if the opener has finished writing by the time `keshd setup` exits.
  EXPECT_EQ(read_file(seen), "http://127.0.0.1:8123/v1/setup?access_token=abc");
}

TEST_F(SetupTest, NoOpenerIsReportedButNotAFailure) {
  write_file(run_dir() / "keshd.http.port", "8123");
  write_file(run_dir() / "keshd.http.token", "abc");
  // With an empty directory as the whole PATH, no opener can be found on whatever machine runs the
  // test.
  const fs::path empty = home_.home() / "empty";
  fs::create_directories(empty);
  auto r = keshd({"setup"}, {.env = {{"PATH", empty.string()}}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(
      r.err,
      "could not open a browser (No such file or directory (os error 2)); open the URL above manually\n");
}

class ClearTest : public SetupTest {
 protected:
  fs::path team_dir() const { return home_.keshd_home() / "teams" / "t1"; }
  fs::path config() const { return home_.keshd_home() / "daemon.toml"; }
  // Two teams, of which daemon.toml names t1 as active. t2 is there to show that a clear leaves
  // other teams alone.
  void make_state() {
    write_file(config(), "active_team = \"t1\"\n");
    write_file(team_dir() / "state" / "runtimes.toml", "");
    write_file(home_.keshd_home() / "teams" / "t2" / "keep", "other team");
  }
};

TEST_F(ClearTest, NothingToClearOnAFreshMachine) {
  auto r = keshd({"clear"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Nothing to clear.\n");
}

TEST_F(ClearTest, NothingToClearEvenWhileTheLockIsHeld) {
  // The test process itself plays the daemon here. `lock` must stay in scope until keshd has run,
  // or the test would no longer cover the case. With nothing to remove, the held lock is not
  // reported.
  auto lock = keshd::daemon::acquire_daemon_lock_at(run_dir() / "keshd.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock.has_value());
  auto r = keshd({"clear"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Nothing to clear.\n");
}

TEST_F(ClearTest, ForceRemovesTheActiveTeamAndTheConfigOnly) {
  make_state();
  auto r = keshd({"clear", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The number counts the paths listed, not the files inside them: the team directory is one and
  // the config the other. The team is removed before the config that names it.
  EXPECT_EQ(r.out, "Will remove 2 file(s):\n  - " + team_dir().string() + "\n  - " + config().string() +
                       "\n✓ removed " + team_dir().string() + "\n✓ removed " + config().string() +
                       "\nDone. Run `keshd init <quorval://invite?token=...>` to re-onboard.\n");
  EXPECT_FALSE(fs::exists(team_dir()));
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_TRUE(fs::exists(home_.keshd_home() / "teams" / "t2" / "keep"));
}

// An empty config names no active team, so the config itself is the one path left to remove.
TEST_F(ClearTest, OnlyTheConfigCountsOne) {
  write_file(config(), "");
  auto r = keshd({"clear", "--force"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("Will remove 1 file(s):\n  - " + config().string() + "\n"));
}

struct Answer {
  std::string input;
  bool proceeds;
};

void PrintTo(const Answer& answer, std::ostream* out) {
  *out << '"' << answer.input << '"';
}

// ClearTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ClearAnswerTest : public ClearTest, public ::testing::WithParamInterface<Answer> {};

TEST_P(ClearAnswerTest, AnswersDecide) {
  make_state();
  auto r = keshd({"clear"}, {.stdin_text = GetParam().input});
  // Declining is not an error: the exit code is 0 for both outcomes, and the files show which one
  // happened.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Proceed? [y/N]: "), std::string::npos);
  if (GetParam().proceeds) {
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(team_dir()));
  } else {
    EXPECT_TRUE(r.out.ends_with("Aborted.\n"));
    EXPECT_TRUE(fs::exists(config()));
    EXPECT_TRUE(fs::exists(team_dir()));
  }
}

// The answer is trimmed and compared without regard to case, so `  yes ` and `YES` proceed. It
// must match as a whole: `yep` begins with y and still aborts. An empty line and the end of input
// both mean no.
INSTANTIATE_TEST_SUITE_P(Answers, ClearAnswerTest,
                         ::testing::Values(Answer{"Y\n", true}, Answer{"  yes \n", true},
                                           Answer{"YES\n", true}, Answer{"yep\n", false}, Answer{"\n", false},
                                           Answer{"", false}));

// `--force` skips the question but not the lock. The refusal comes before the list of paths is
// printed, hence the empty output, and the config remains.
TEST_F(ClearTest, RefusesWhileTheDaemonHoldsTheLock) {
  make_state();
  auto lock = keshd::daemon::acquire_daemon_lock_at(run_dir() / "keshd.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(lock.has_value());
  auto r = keshd({"clear", "--force"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cannot clear " + home_.keshd_home().string() +
                                ": keshd is already running (lock held at "))
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::exists(config()));
}

// Joined to `teams`, the first `..` would leave that directory and the second the keshd home. Such
// an id does not make the command fail: the config is still removed and the exit code is 0, while
// the file outside stays.
TEST_F(ClearTest, ATeamIdThatWouldLeaveTeamsNeverReachesOutside) {
  write_file(config(), "active_team = \"../../outside\"\n");
  write_file(home_.home() / "outside" / "precious", "x");
  auto r = keshd({"clear", "--force"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(home_.home() / "outside" / "precious"));
  EXPECT_FALSE(fs::exists(config()));
}

}  // namespace
}  // namespace keshd::setup_tests
