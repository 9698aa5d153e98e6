/*
 * Checks how a directory with a "keshd" link to the daemon's executable is made and put at the
 * front of PATH. with_dir builds the PATH text, prepare makes the directory and the link by way of
 * a temporary entry, and AgentBinDir joins the two, running the set-up once and giving PATH back
 * unchanged when it cannot be done. The last test uses the free with_agent_bin, which works out
 * directory and executable itself.
 */
#include "runtime/agent_bin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::agent_bin {
namespace {

namespace fs = std::filesystem;

// lstat looks at the link itself and not its target, so a new inode number shows that the link was
// made anew.
ino_t inode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_ino;
}

// Has to match the name prepare uses for its temporary entry. It holds the process id, so it fits
// calls made from this same process.
std::string temp_name() {
  return "keshd." + std::to_string(::getpid()) + ".tmp";
}

TEST(AgentBin, WithDirTable) {
  struct Case {
    const char* name;
    std::optional<fs::path> dir;
    const char* path;
    const char* result;
  };
  // An empty PATH still gets the separator, as it counts as one empty entry. A directory with a
  // colon in its name cannot be written as a PATH entry, because the colon would split it in two,
  // so PATH is left as it was.
  const Case cases[] = {
      {"empty PATH keeps its empty entry", fs::path("/h/run/agent-bin"), "", "/h/run/agent-bin:"},
      {"entries keep their order", fs::path("/h/run/agent-bin"), "/usr/bin:/bin",
       "/h/run/agent-bin:/usr/bin:/bin"},
      {"empty entries are kept", fs::path("/h/run/agent-bin"), "/a::/b:", "/h/run/agent-bin:/a::/b:"},
      {"no directory", std::nullopt, "/usr/bin", "/usr/bin"},
      {"a directory holding a colon", fs::path("/h:x/run/agent-bin"), "/usr/bin", "/usr/bin"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(with_dir(c.dir, c.path), c.result) << c.name;
}

// The members are initialised in the order they are declared, so home_ must stay first. No test
// creates exe_, so the link dangles; the checks use symlink_status and read_symlink, which do not
// follow it.
class PrepareAgentBin : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path run_ = home_.keshd_home() / "run";
  fs::path dir_ = run_ / "agent-bin";
  fs::path link_ = dir_ / "keshd";
  fs::path exe_ = home_.home() / "bin" / "keshd-1.2";
};

TEST_F(PrepareAgentBin, CreatesTheDirectoryAndTheLink) {
  ASSERT_TRUE(prepare(dir_, exe_));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link_)));
  EXPECT_EQ(fs::read_symlink(link_), exe_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / temp_name())));
  // Missing parents are made like every folder of the home; the directory
  // itself with the process mask applied.
  EXPECT_EQ(test_files::mode_of(run_), 0700u);
  EXPECT_EQ(test_files::mode_of(dir_), test_files::after_umask(0777));
}

TEST_F(PrepareAgentBin, AnUnchangedLinkIsLeftAlone) {
  ASSERT_TRUE(prepare(dir_, exe_));
  const ino_t before = inode_of(link_);
  // A temporary entry could not be made now: the second run must not try.
  test_files::write_file(dir_ / temp_name() / "blocker", "x");
  ASSERT_TRUE(prepare(dir_, exe_));
  EXPECT_EQ(inode_of(link_), before);
  // The same path component by component is the same target.
  ASSERT_TRUE(prepare(dir_, fs::path(home_.home().string() + "/bin//keshd-1.2")));
  EXPECT_EQ(inode_of(link_), before);
}

TEST_F(PrepareAgentBin, AStaleLinkIsReplacedAndALeftOverTempEntryRemovedFirst) {
  fs::create_directories(dir_);
  fs::create_symlink(home_.home() / "bin" / "keshd-1.1", link_);
  // A symlink cannot be created under a name that is taken, so this entry would make the set-up
  // fail if it were not removed first.
  test_files::write_file(dir_ / temp_name(), "left by a crashed run");
  ASSERT_TRUE(prepare(dir_, exe_));
  EXPECT_EQ(fs::read_symlink(link_), exe_);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / temp_name())));
}

TEST_F(PrepareAgentBin, AFileOrAFifoAtTheLinksNameIsReplacedWithoutBeingOpened) {
  fs::create_directories(dir_);
  // Opening a FIFO that has no other end would block, so a prepare that opened the entry would
  // hang the test.
  ASSERT_EQ(::mkfifo(link_.c_str(), 0600), 0);
  ASSERT_TRUE(prepare(dir_, exe_));
  EXPECT_EQ(fs::read_symlink(link_), exe_);

  fs::remove(link_);
  test_files::write_file(link_, "not a link");
  ASSERT_TRUE(prepare(dir_, exe_));
  EXPECT_EQ(fs::read_symlink(link_), exe_);
}

TEST_F(PrepareAgentBin, ADirectoryAtTheLinksNameFailsAndLeavesNoTempEntry) {
  // A directory is not replaced the way a file or FIFO is: it stays, prepare returns an error, and
  // the temporary entry is cleaned up on this path too.
  fs::create_directories(link_);
  auto prepared = prepare(dir_, exe_);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(link_)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / temp_name())));
}

TEST_F(PrepareAgentBin, ADirectoryThatCannotBeMadeFails) {
  test_files::write_file(run_, "a file where the run directory belongs");
  EXPECT_FALSE(prepare(dir_, exe_));
}

TEST_F(PrepareAgentBin, TheSetUpRunsOnceAndItsFailureIsLoggedOnce) {
  testing::LogCapture log;
  test_files::write_file(run_, "a file where the run directory belongs");
  int asked = 0;
  // Counts how often the executable is asked for. A failed set-up is remembered as well: three
  // calls ask once, warn once and return PATH unchanged.
  AgentBinDir bin(dir_, [&]() -> std::optional<fs::path> {
    ++asked;
    return exe_;
  });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bin.with_agent_bin("/usr/bin"), "/usr/bin");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.count("warning could not put keshd on agents' PATH dir=" + dir_.string() + " error="), 1)
      << log.text();
}

TEST_F(PrepareAgentBin, WithoutAKnownExecutableThereIsNoDirectoryAndNoWarning) {
  testing::LogCapture log;
  // An unknown executable is not treated as a failure, so nothing is created or logged.
  AgentBinDir bin(dir_, [] { return std::optional<fs::path>(); });
  EXPECT_EQ(bin.with_agent_bin("/usr/bin"), "/usr/bin");
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_EQ(log.text(), "");
}

TEST_F(PrepareAgentBin, TheSetUpDirectoryLeadsThePath) {
  AgentBinDir bin(dir_, [&] { return std::optional<fs::path>(exe_); });
  EXPECT_EQ(bin.with_agent_bin("/usr/bin"), dir_.string() + ":/usr/bin");
  EXPECT_EQ(fs::read_symlink(link_), exe_);
}

TEST_F(PrepareAgentBin, TheProcessLinksItsOwnExecutableInTheHomesRunDirectory) {
  EXPECT_EQ(with_agent_bin("/bin"), dir_.string() + ":/bin");
  // Reading /proc/self/exe ties this check to Linux.
  EXPECT_EQ(fs::read_symlink(link_), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace keshd::runtime::agent_bin
