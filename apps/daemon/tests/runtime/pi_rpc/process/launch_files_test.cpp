/*
 * Checks three helpers for the files a host is launched with: a hash that turns a worktree path
 * into a fixed-length name, a write that replaces a file whole when its text differs, and a path
 * resolver that copes with missing parts. The Materialize tests mostly plant an entry at the
 * target, call materialize and then look at the entry itself, so a link is not mistaken for the
 * file it points to.
 */
#include "runtime/pi_rpc/process/launch_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

TEST(WorktreeHash, IsFnv1aOverThePathTextAsWritten) {
  struct Case {
    std::string path;
    std::string hash;
  };
  // The result is always 16 lower-case hex digits. An empty path has no byte to mix in and gives
  // the FNV-1a starting value itself. Permission files are named by this hash, so another result
  // for the same text would lose track of the rules already stored.
  const std::vector<Case> cases = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
      {"/home/u/ws", "dbf6eb01570e1880"},
      {"/home/u/ws/", "d2aa0246ecf3f15d"},  // a trailing slash is another worktree
      {"/tmp/ws", "40884622fba0c3c6"},
      {"/home/u/w\xc3\xb6rk", "5d7822c246407cf1"},  // bytes, not characters
      {"/w/57380", "0007fc507764ed65"},             // leading zeros kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worktree_hash(c.path), c.hash) << c.path;
  }
}

class Materialize : public ::testing::Test {
 protected:
  // lstat describes a link itself and not its target. The word struct is needed because the
  // function stat hides the type of the same name.
  struct stat status_of(const fs::path& path) const {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
  }

  quorval::testing::TempHome temp_;
  fs::path dir_ = temp_.home() / "cache" / "pi";
  fs::path target_ = dir_ / "extensions" / "quorval.ts";
};

TEST_F(Materialize, WritesANewFileAndItsFolders) {
  auto written = materialize(target_, "export default 1;\n");
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, target_);
  EXPECT_EQ(read_file(target_), "export default 1;\n");
  // The usual mode of a new file: with a umask of 022 this is 0644.
  EXPECT_EQ(test_files::mode_of(target_), test_files::after_umask(0666));
}

TEST_F(Materialize, LeavesAFileHoldingTheTextAlone) {
  write_file(target_, "same");
  // Set an hour back, so that a rewrite would show even where file times are coarse.
  const auto old_time = fs::last_write_time(target_) - std::chrono::hours(1);
  fs::last_write_time(target_, old_time);
  // Catches a swap that kept the time: a replacement file would have another inode.
  const ino_t inode = status_of(target_).st_ino;

  ASSERT_TRUE(materialize(target_, "same").has_value());
  EXPECT_EQ(fs::last_write_time(target_), old_time);
  EXPECT_EQ(status_of(target_).st_ino, inode);
}

TEST_F(Materialize, ReplacesAChangedFileWhole) {
  // The old text is the longer one, so writing over it without cutting it off would leave a tail
  // behind "new".
  write_file(target_, "an older, longer text than the new one");
  ASSERT_TRUE(materialize(target_, "new").has_value());
  EXPECT_EQ(read_file(target_), "new");
  // Replaced, not rewritten in place: no temporary file is left beside it.
  EXPECT_EQ(test_files::listing(target_.parent_path()), "quorval.ts");
}

TEST_F(Materialize, NeverFollowsALinkAtThePath) {
  // Even a link to a file that already holds the text is replaced: what it
  // points at may change after the check.
  for (const std::string outside_text : {"the user's own file", "text"}) {
    const fs::path outside = temp_.home() / "elsewhere.txt";
    write_file(outside, outside_text);
    fs::create_directories(target_.parent_path());
    // In the second round a regular file from the first is still here, and create_symlink fails on
    // an existing entry.
    fs::remove(target_);
    fs::create_symlink(outside, target_);

    ASSERT_TRUE(materialize(target_, "text").has_value());
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target_))) << outside_text;
    EXPECT_EQ(read_file(target_), "text");
    EXPECT_EQ(read_file(outside), outside_text);
  }
}

TEST_F(Materialize, ReplacesAFifoOrAHugeFileWithoutHanging) {
  fs::create_directories(target_.parent_path());
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A mistake
  // would show as a hang, not as a failed check.
  ASSERT_EQ(::mkfifo(target_.c_str(), 0600), 0);
  ASSERT_TRUE(materialize(target_, "text").has_value());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target_)));
  EXPECT_EQ(read_file(target_), "text");

  write_file(target_, "");
  // Grows the empty file to 64 MiB of zeros without writing them out.
  fs::resize_file(target_, 64 * 1024 * 1024);
  ASSERT_TRUE(materialize(target_, "text").has_value());
  EXPECT_EQ(read_file(target_), "text");
}

TEST_F(Materialize, FailsOnADirectoryAndLeavesIt) {
  // The inner folder makes the target a directory with content, which has to survive the failed
  // call.
  fs::create_directories(target_ / "inner");
  auto written = materialize(target_, "text");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(fs::is_directory(target_ / "inner"));
}

TEST(RealPath, ResolvesLinksAndKeepsWhatDoesNotExist) {
  quorval::testing::TempHome temp;
  const fs::path real = temp.home() / "real";
  fs::create_directories(real);
  fs::create_symlink(real, temp.home() / "link");
  EXPECT_EQ(real_path(temp.home() / "link" / ".." / "link"), fs::canonical(real));
  // A missing part is no error: the path comes back as it was given.
  EXPECT_EQ(real_path(temp.home() / "missing" / "x"), temp.home() / "missing" / "x");
  EXPECT_EQ(real_path("/nonexistent/quorval-introspect"), fs::path("/nonexistent/quorval-introspect"));
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::process
