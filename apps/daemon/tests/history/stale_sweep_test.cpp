/*
 * Checks which files the history sweep deletes, by name, age and kind. The parameterized test
 * plants one file, sets its modification time and lets the EventHistory constructor do the sweep.
 * The other test calls remove_stale_files() directly to check its count and how it treats folders,
 * links and a missing folder. In both, the time is set last, because writing a file would make it
 * fresh again.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include <ostream>

#include <gtest/gtest.h>

#include "history/store/stale_sweep.hpp"
#include "history_fixture.hpp"

namespace keshd::history::store::testing {
namespace {

using namespace std::chrono_literals;

// Whole seconds are enough here, and the cut makes a file slightly older, not younger. With a
// clock at 1000.7 s the stamp says 1000 s, so the case at exactly the limit is never short of it
// by a fraction.
void set_mtime(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec at{static_cast<time_t>(secs.count()), 0};
  const timespec times[2] = {at, at};
  // AT_SYMLINK_NOFOLLOW stamps the link itself; without it the link's target would get the old
  // time and the link would stay fresh.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct SweepCase {
  const char* name;
  const char* file;
  std::chrono::seconds age;  // negative: in the future
  bool removed;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.name;
}

class SweepTest : public HistoryTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(SweepTest, OpeningDeletesOnlyLongUntouchedHistoryFiles) {
  const SweepCase& c = GetParam();
  // spit() makes no folders, so the file could not be written without this.
  fs::create_directories(dir());
  const fs::path path = dir() / c.file;
  spit(path, framed(envelope(1)));
  // A negative age lands in the future: minus 60 days gives a time 60 days ahead.
  set_mtime(path, std::chrono::system_clock::now() - c.age);
  EventHistory history(dir());
  // symlink_status looks at the entry itself rather than at what a link points to.
  EXPECT_EQ(!fs::exists(fs::symlink_status(path)), c.removed);
}

// Taken from the store's own constant, so the cases around the limit move with it.
constexpr std::chrono::seconds kDays30 = kStaleAfter;

INSTANTIATE_TEST_SUITE_P(Files, SweepTest,
                         ::testing::Values(SweepCase{"old_history", "rt.bin", kDays30 + 24h, true},
                                           SweepCase{"exactly_thirty_days", "rt.bin", kDays30, true},
                                           SweepCase{"a_day_short", "rt.bin", kDays30 - 24h, false},
                                           SweepCase{"fresh", "rt.bin", 0s, false},
                                           SweepCase{"in_the_future", "rt.bin", -kDays30 * 2, false},
                                           SweepCase{"trim_leftover", "rt.bin.tmp", kDays30 * 3, false},
                                           SweepCase{"other_extension", "notes.txt", kDays30 * 3, false},
                                           SweepCase{"no_extension", "bin", kDays30 * 3, false},
                                           SweepCase{"upper_case_extension", "rt.BIN", kDays30 * 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, SweepCountsWhatItRemovedAndPassesOverFolders) {
  fs::create_directories(dir() / "folder.bin" / "inner");
  const auto old = std::chrono::system_clock::now() - kStaleAfter - 1h;
  for (const char* name : {"a.bin", "b.bin"}) {
    spit(dir() / name, "");
    set_mtime(dir() / name, old);
  }
  set_mtime(dir() / "folder.bin", old);
  // A link is removed itself; what it points at stays.
  spit(root_ / "target", "keep");
  fs::create_symlink(root_ / "target", dir() / "link.bin");
  set_mtime(dir() / "link.bin", old);

  // The three are a.bin, b.bin and link.bin. Both plain files are empty, so content plays no part,
  // and folder.bin stays although its name and age match.
  EXPECT_EQ(remove_stale_files(dir(), std::chrono::system_clock::now()), 3u);
  EXPECT_TRUE(fs::is_directory(dir() / "folder.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() / "link.bin")));
  EXPECT_EQ(slurp(root_ / "target"), "keep");
  EXPECT_EQ(remove_stale_files(root_ / "missing", std::chrono::system_clock::now()), 0u);
}

}  // namespace
}  // namespace keshd::history::store::testing
