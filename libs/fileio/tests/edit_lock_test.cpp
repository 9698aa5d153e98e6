/*
 * Tests taking the edit lock of a target file: which names count as the target's temporary files,
 * where the lock file lies, and which leftovers are swept when the lock is acquired. The fixture
 * gives each test a fresh home with a state folder. A sweep test first plants files and sets their
 * times by hand, then acquires the lock, and finally looks at what is still on disk. The lock is
 * held in a local variable, so it lasts until the end of its scope.
 */
#include "quorval/fileio/edit_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio::edit_lock {
namespace {

namespace fs = std::filesystem;

// Gives `path` (not a link's target) a last change `seconds` away from now.
void age(const fs::path& path, long seconds) {
  timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // A negative value lies in the past: -60 makes the entry a minute old, while 3600 puts its
  // change an hour ahead of any lock taken now.
  times[0].tv_sec += seconds;
  times[1] = times[0];
  // Without AT_SYMLINK_NOFOLLOW a link would keep its fresh time and its target would be aged
  // instead.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class EditLockTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  // Built from home_, and target_ from dir_, so the three must stay declared in this order.
  fs::path dir_ = home_.home() / "state";
  fs::path target_ = dir_ / "daemon.toml";
  void SetUp() override { fs::create_directories(dir_); }

  // Plants a leftover and returns its path. The time is set after the write, since writing would
  // renew it.
  fs::path stale(const std::string& name, long seconds = -60) {
    const fs::path path = dir_ / name;
    test::write_file(path, "password = \"left behind\"\n");
    age(path, seconds);
    return path;
  }
};

TEST(EditLockNames, TemporaryNamesOfTheTarget) {
  struct Case {
    std::string name;
    bool temp;
  };
  // Two shapes pass after the target's full name: two runs of digits, each behind a dot, then
  // .tmp; or .tmp- with a suffix that is not empty and holds no slash. One number, three numbers,
  // an empty number or a letter among the digits fails.
  for (const Case& c : std::vector<Case>{{"daemon.toml.4242.7.tmp", true},
                                         {"daemon.toml.1.0.tmp", true},
                                         {"daemon.toml.tmp-a1B2c3D4e5F6", true},
                                         {"daemon.toml", false},
                                         {"daemon.toml.lock", false},
                                         {"daemon.toml.tmp", false},
                                         {"daemon.toml.tmp-", false},
                                         {"daemon.toml.tmp-ab/c", false},
                                         {"daemon.toml.42.tmp", false},
                                         {"daemon.toml.42..tmp", false},
                                         {"daemon.toml.4x.7.tmp", false},
                                         {"daemon.toml.4.7.8.tmp", false},
                                         {"daemon.tomlx.4.7.tmp", false},
                                         {"other.toml.4.7.tmp", false},
                                         {".daemon.toml.4.7.tmp", false}}) {
    EXPECT_EQ(is_temp_name(c.name, "daemon.toml"), c.temp) << c.name;
  }
  // What follows the empty target name has a fitting shape here, so the empty name itself must be
  // the reason to refuse.
  EXPECT_FALSE(is_temp_name(".4.7.tmp", ""));
}

TEST_F(EditLockTest, LockFileLiesBesideTheTarget) {
  EXPECT_EQ(lock_path(target_), dir_ / "daemon.toml.lock");
  auto lock = acquire(target_);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(test::mode_of(dir_ / "daemon.toml.lock"), 0600u);
  // Locking works for a target that does not exist yet, and does not create it.
  EXPECT_FALSE(fs::exists(target_));
}

// Killed writers leave their temporary files (some holding passwords); the
// next writer, holding the lock, removes them and nothing else.
TEST_F(EditLockTest, StaleTemporaryFilesOfTheTargetAreSwept) {
  const fs::path counted = stale("daemon.toml.4242.7.tmp");
  const fs::path random = stale("daemon.toml.tmp-a1B2c3D4e5F6");
  const fs::path other = stale("team.toml.4242.7.tmp");
  const fs::path unrelated = stale("daemon.toml.bak");
  // Changed after the lock was taken: no writer that held it left this.
  const fs::path newer = stale("daemon.toml.9.9.tmp", 3600);
  // Only regular files go; a folder or a link of such a name stays, and the
  // link's target is left alone.
  const fs::path outside = home_.home() / "outside";
  test::write_file(outside, "outside");
  const fs::path link = dir_ / "daemon.toml.5.5.tmp";
  fs::create_symlink(outside, link);
  // The link and the folder are made as old as the swept files, so it is their type and not their
  // time that saves them.
  age(link, -60);
  const fs::path folder = dir_ / "daemon.toml.6.6.tmp";
  fs::create_directory(folder);
  age(folder, -60);

  auto lock = acquire(target_);
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(fs::exists(counted));
  EXPECT_FALSE(fs::exists(random));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(fs::exists(newer));
  // Asks about the link itself; fs::exists would follow it and answer for the target.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_back(outside), "outside");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(EditLockTest, CompanionFilesAreSweptToo) {
  const fs::path own = stale("team.toml.1.2.tmp");
  const fs::path companion = stale("secrets.enc.3.4.tmp");
  const fs::path stranger = stale("sessions.json.5.6.tmp");
  // The companion's leftovers go under the target's lock. The sessions.json leftover has the same
  // shape and age, but belongs to neither name, so it stays.
  auto lock = acquire(dir_ / "team.toml", {dir_ / "secrets.enc"});
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(companion));
  EXPECT_TRUE(fs::exists(stranger));
}

TEST_F(EditLockTest, TheLockExcludesAnotherHolderUntilReleased) {
  {
    auto held = acquire(target_);
    ASSERT_TRUE(held.has_value());
    // With wait off the attempt returns at once. A waiting one would hang, because the holder is
    // this same thread.
    EXPECT_FALSE(FileLock::acquire(lock_path(target_), {.wait = false}).has_value());
  }
  EXPECT_TRUE(FileLock::acquire(lock_path(target_), {.wait = false}).has_value());
}

TEST_F(EditLockTest, AMissingFolderIsTheOsError) {
  // The lock file would lie in the absent folder, which acquire does not create.
  auto lock = acquire(dir_ / "absent" / "daemon.toml");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorval::fileio::edit_lock
