/*
 * Runs atomic_file::write on a real temporary directory and checks the content and mode the target
 * ends up with, and what is left behind when a write fails or its process is killed. Fixture tests
 * start from an empty directory, so comparing its full listing also exposes a forgotten temporary
 * file. Temporary names are built from the target's name, the process id and a sequence number
 * that write and take_sequence draw from the same counter. That lets a test work out the next name
 * in advance and put something in its place.
 */
#include "config/atomic_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config {
namespace {

namespace fs = std::filesystem;
using test_files::listing;
using test_files::mode_of;
using test_files::read_file;
using test_files::set_mode;
using test_files::write_file;

class AtomicFileTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  // Built from home_, so it has to be declared after it.
  fs::path dir_ = home_.home() / "state";
  void SetUp() override { fs::create_directories(dir_); }
};

TEST_F(AtomicFileTest, NewFileHoldsTheBytesAndIsOwnerOnly) {
  const fs::path target = dir_ / "daemon.toml";
  ASSERT_TRUE(atomic_file::write(target, "password = \"x\"\n"));
  EXPECT_EQ(read_file(target), "password = \"x\"\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(listing(dir_), "daemon.toml");
}

// The files written here may hold credentials: a loosened mode never carries
// over to the new content.
TEST_F(AtomicFileTest, ReplacedFileIsOwnerOnlyWhateverItsFormerMode) {
  // 0400 has no write bit for the owner, yet the write succeeds: replacing a file needs write
  // permission on the directory, not on the file. Each round ends at 0600, so the next write_file
  // can open the target again.
  for (const unsigned mode : {0600u, 0644u, 0640u, 0666u, 0777u, 0400u}) {
    SCOPED_TRACE(mode);
    const fs::path target = dir_ / "daemon.toml";
    write_file(target, "old");
    set_mode(target, mode);
    ASSERT_TRUE(atomic_file::write(target, "password = \"new\"\n"));
    EXPECT_EQ(read_file(target), "password = \"new\"\n");
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST_F(AtomicFileTest, KeepExistingLeavesAReplacedFileItsPermissionBits) {
  for (const unsigned mode : {0600u, 0644u, 0640u}) {
    SCOPED_TRACE(mode);
    const fs::path target = dir_ / "runtimes.toml";
    write_file(target, "old");
    set_mode(target, mode);
    ASSERT_TRUE(atomic_file::write(target, "new", atomic_file::Mode::KeepExisting));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), mode);
  }
  // With no file to take permission bits from, KeepExisting falls back to owner-only.
  const fs::path fresh = dir_ / "fresh.toml";
  ASSERT_TRUE(atomic_file::write(fresh, "new", atomic_file::Mode::KeepExisting));
  EXPECT_EQ(mode_of(fresh), 0600u);
}

// Empty content is a valid write: the old text goes, and the file stays as a regular file of zero
// bytes.
TEST_F(AtomicFileTest, EmptyContentGivesAnEmptyFile) {
  const fs::path target = dir_ / "empty";
  write_file(target, "something");
  ASSERT_TRUE(atomic_file::write(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

// Parent directories are not created by the write; callers must make them first.
TEST_F(AtomicFileTest, MissingDirectoryFailsAndCreatesNothing) {
  const fs::path target = dir_ / "absent" / "daemon.toml";
  auto result = atomic_file::write(target, "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));
  EXPECT_EQ(listing(dir_), "");
}

// The link itself is replaced, not the file it points to. That file keeps its old content, and its
// 0640 mode does not reach the new one.
TEST_F(AtomicFileTest, SymbolicLinkIsReplacedByAnOwnerOnlyFile) {
  const fs::path real = dir_ / "real.toml";
  write_file(real, "old");
  set_mode(real, 0640);
  const fs::path link = dir_ / "link.toml";
  fs::create_symlink(real, link);

  ASSERT_TRUE(atomic_file::write(link, "new"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(link), "new");
  EXPECT_EQ(mode_of(link), 0600u);
  EXPECT_EQ(read_file(real), "old");
}

TEST_F(AtomicFileTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A directory in the target's place cannot be replaced by a file.
  const fs::path target = dir_ / "occupied";
  fs::create_directories(target / "inside");
  auto result = atomic_file::write(target, "x");
  ASSERT_FALSE(result);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  // The temporary file was already written when the rename failed, so a listing with the directory
  // alone shows that it was removed again.
  EXPECT_EQ(listing(dir_), "occupied");
}

// A temporary name taken by a file, or a link planted there, is never written
// through: the write moves on to the next name and the planted entry stays.
TEST_F(AtomicFileTest, ATakenTemporaryNameIsSkippedNotWrittenThrough) {
  const fs::path target = dir_ / "daemon.toml";
  const fs::path outside = home_.home() / "outside";
  write_file(outside, "outside");
  // If this call returns 7, the coming write tries number 8 first, so the link is planted under
  // the name with 8.
  const std::uint64_t next = atomic_file::take_sequence() + 1;
  const fs::path planted = atomic_file::temp_path(target, ::getpid(), next);
  fs::create_symlink(outside, planted);

  ASSERT_TRUE(atomic_file::write(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(outside), "outside");
  EXPECT_TRUE(fs::is_symlink(planted));
}

TEST(AtomicFileNames, TemporaryNameCarriesFileNamePidAndSequence) {
  EXPECT_EQ(atomic_file::temp_path("/h/daemon.toml", 42, 0), fs::path("/h/daemon.toml.42.0.tmp"));
  EXPECT_EQ(atomic_file::temp_path("/h/runtimes.toml", 7, 13), fs::path("/h/runtimes.toml.7.13.tmp"));
  // A path that ends in a slash has no file name, and `state` takes its place.
  EXPECT_EQ(atomic_file::temp_path("/h/dir/", 7, 1), fs::path("/h/dir/state.7.1.tmp"));
}

TEST(AtomicFileNames, EveryWriteUsesUpOneSequenceNumberEvenWhenItFails) {
  quorval::testing::TempHome home;
  const std::uint64_t before = atomic_file::take_sequence();
  EXPECT_TRUE(atomic_file::write(home.home() / "ok", "x"));
  EXPECT_FALSE(atomic_file::write(home.home() / "missing" / "file", "x"));
  // If `before` is 5, the successful write uses 6 and the failed one 7, so this call returns 8.
  EXPECT_EQ(atomic_file::take_sequence(), before + 3);
}

// A writer killed at any moment leaves the file with the old or the new
// content, never a mix or a truncated file.
TEST_F(AtomicFileTest, KilledWriterLeavesOldOrNewContent) {
  const fs::path target = dir_ / "daemon.toml";
  // The two contents differ in letter and in length, so a cut-off or mixed file equals neither.
  // Writing the shorter over the longer in place, for example, would leave 64 KiB of `a` after the
  // `b`s.
  const std::string first(256 * 1024, 'a');
  const std::string second(192 * 1024, 'b');
  ASSERT_TRUE(atomic_file::write(target, first));

  // The fixed seed gives the same series of delays on every run, while the range up to 3 ms
  // spreads the kills over different moments of a write.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child must never leave this loop by returning, or it would go on running the test as a
      // second process. _exit also skips the exit handlers and destructors it shares with the
      // parent.
      for (unsigned i = 0;; ++i) {
        if (!atomic_file::write(target, i % 2 == 0 ? second : first)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    // The child has to be gone before the target is read, or a last rename could still change it.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 3 from a failed write would end up here as a normal exit, so it is not mistaken
    // for the kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own in round " << round;

    // Just the target is compared, since a killed writer gets no chance to remove its temporary
    // file.
    const std::string content = read_file(target);
    ASSERT_TRUE(content == first || content == second)
        << "round " << round << ": " << content.size() << " bytes of mixed content";
  }
}

}  // namespace
}  // namespace keshd::config
