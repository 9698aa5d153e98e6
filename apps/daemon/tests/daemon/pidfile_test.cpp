/*
 * Checks the life of the daemon's pid file: parsing its text, writing it, reading it back and
 * removing it, by hand or through a guard. The parser is tested alone with a table; the remaining
 * tests work on a real file under a temporary home. Reading has three outcomes that callers must
 * tell apart: an error, no file, or a record with pid and path.
 */
#include "daemon/pidfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon {
namespace {

using test_files::mode_of;
using test_files::read_file;
using test_files::write_file;

// Accepts one optional sign followed by digits, from -2147483648 to 2147483647. One step beyond
// either end gets its own message, and a lone sign or an inner space counts as an invalid digit.
// The lowest value is written as a subtraction because 2147483648 does not fit in an int.
TEST(ParsePidTest, ReadsSignedThirtyTwoBitNumbers) {
  struct Case {
    std::string_view text;
    std::expected<std::int32_t, std::string> result;
  };
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::unexpected("number too large to fit in target type")},
      {"-2147483649", std::unexpected("number too small to fit in target type")},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"abc", std::unexpected("invalid digit found in string")},
      {"12a", std::unexpected("invalid digit found in string")},
      {"-", std::unexpected("invalid digit found in string")},
      {"1 2", std::unexpected("invalid digit found in string")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_pid(c.text), c.result) << c.text;
}

class PidFileTest : public ::testing::Test {
 protected:
  std::filesystem::path pid_path() const { return layout_.pid_file(); }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
};

TEST_F(PidFileTest, WritesThisProcessIdAlone) {
  ASSERT_TRUE(write_pidfile(layout_).has_value());
  EXPECT_EQ(pid_path(), home_.keshd_home() / "run" / "keshd.pid");
  EXPECT_EQ(read_file(pid_path()), std::to_string(::getpid()));
  // A fixed mode, expected without applying the umask.
  EXPECT_EQ(mode_of(pid_path()), 0644u);
  // Nothing but the pid file is left in the run directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pid_path().parent_path()),
                          std::filesystem::directory_iterator()),
            1);

  auto record = read_pidfile(layout_);
  ASSERT_TRUE(record.has_value());
  // The outer result tells whether reading worked, the inner one whether a file was there.
  ASSERT_TRUE(record->has_value());
  EXPECT_EQ((*record)->pid, ::getpid());
  EXPECT_EQ((*record)->path, pid_path());
}

TEST_F(PidFileTest, ReplacesEarlierContent) {
  // Longer than a pid, so overwriting without truncation would show: 4321 written over it would
  // leave 432156789012345.
  write_file(pid_path(), "123456789012345");
  ASSERT_TRUE(write_pidfile(layout_).has_value());
  EXPECT_EQ(read_file(pid_path()), std::to_string(::getpid()));
}

TEST_F(PidFileTest, MissingFileReadsAsNone) {
  auto record = read_pidfile(layout_);
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->has_value());
}

TEST_F(PidFileTest, TrailingLineFeedIsTrimmed) {
  write_file(pid_path(), "4321\n");
  auto record = read_pidfile(layout_);
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->pid, 4321);
}

TEST_F(PidFileTest, GarbageIsAnErrorAndTheFileStays) {
  write_file(pid_path(), "keshd\n");
  auto record = read_pidfile(layout_);
  ASSERT_FALSE(record.has_value());
  // The message joins the path with parse_pid's own text, and reading leaves the bad file in
  // place.
  EXPECT_EQ(record.error().message, "bad pid in " + pid_path().string() + ": invalid digit found in string");
  EXPECT_TRUE(std::filesystem::exists(pid_path()));
}

TEST_F(PidFileTest, RemoveIgnoresAMissingFile) {
  // Nothing has been written yet, so this call must simply return.
  remove_pidfile(layout_);
  ASSERT_TRUE(write_pidfile(layout_).has_value());
  remove_pidfile(layout_);
  EXPECT_FALSE(std::filesystem::exists(pid_path()));
}

TEST_F(PidFileTest, GuardRemovesTheFileWhenTheScopeEnds) {
  ASSERT_TRUE(write_pidfile(layout_).has_value());
  { PidFileGuard guard(layout_); }
  EXPECT_FALSE(std::filesystem::exists(pid_path()));
}

// `status` and `stop` read the pid file: a FIFO planted there is refused at
// once instead of waiting for a writer.
TEST_F(PidFileTest, AFifoInThePidFilesPlaceIsAnError) {
  // mkfifo does not create parent directories, and no earlier call here has made the run
  // directory.
  std::filesystem::create_directories(pid_path().parent_path());
  ASSERT_EQ(::mkfifo(pid_path().c_str(), 0600), 0);
  // A plain blocking open for reading would hang the test here, as no process ever opens the FIFO
  // for writing.
  auto record = read_pidfile(layout_);
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message, "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace keshd::daemon
