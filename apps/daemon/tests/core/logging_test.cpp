/*
 * Covers the daemon's log from its settings to the lines on disk. settings_from reads the log
 * table of daemon.toml and falls back to defaults when it cannot use the file. RotatingLog appends
 * whole events to a live file; when the next one would pass the limit, it moves that file to ".1",
 * shifts the older ones up and starts anew. A place that cannot be opened costs the event, and the
 * next write tries again. RotatingLogSink connects spdlog to the same writer.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/logging_sink.hpp"
#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::logging {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

class SettingsTest : public ::testing::Test {
 protected:
  fs::path config() const { return home_.keshd_home() / "daemon.toml"; }
  quorval::testing::TempHome home_;
};

TEST_F(SettingsTest, MissingFileGivesDefaults) {
  // The defaults are 32 MiB, which is 32 * 1024 * 1024 bytes, and two old files.
  EXPECT_EQ(settings_from(config()), (LogSettings{33'554'432, 2}));
}

// A FIFO or a directory at daemon.toml is refused at once, never waited on.
TEST_F(SettingsTest, WhatIsNotARegularFileGivesDefaults) {
  fs::create_directories(config().parent_path());
  // A plain open of a FIFO for reading waits until a writer comes, so a mistake here would hang
  // the test.
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  EXPECT_EQ(settings_from(config()), (LogSettings{33'554'432, 2}));
  fs::remove(config());
  fs::create_directories(config());
  EXPECT_EQ(settings_from(config()), (LogSettings{33'554'432, 2}));
}

TEST_F(SettingsTest, ReadsAndBoundsTheLogTable) {
  struct Case {
    std::string text;
    LogSettings settings;
  };
  // max_bytes has a floor of 4096, and keep is held between 1 and 16. 4294967295 still fits 32
  // unsigned bits and is cut to 16, while 4294967296 does not fit and discards both settings.
  // Values of the wrong type in other tables do no harm, but a syntax error, a repeated key or
  // table, or a byte that is not UTF-8 refuses the whole document, even after a good log table.
  const std::vector<Case> cases = {
      {"[log]\nmax_bytes = 100000\nkeep = 5\n", {100'000, 5}},
      {"[log]\nmax_bytes = 100\n", {4'096, 2}},
      {"[log]\nkeep = 0\n", {33'554'432, 1}},
      {"[log]\nkeep = 40\n", {33'554'432, 16}},
      {"[log]\nkeep = 4294967295\n", {33'554'432, 16}},
      {"[log]\nmax_bytes = 9223372036854775807\n", {9'223'372'036'854'775'807ULL, 2}},
      // The rest of the document is not read, whatever it holds.
      {"[actor]\nname = 7\n[log]\nkeep = 3\nlevel = \"debug\"\n", {33'554'432, 3}},
      {"log = { max_bytes = 8192 }\n", {8'192, 2}},
      // Any value this reading refuses gives the defaults for both settings.
      {"[log]\nmax_bytes = -5\nkeep = 4\n", {33'554'432, 2}},
      {"[log]\nmax_bytes = \"big\"\nkeep = 4\n", {33'554'432, 2}},
      {"[log]\nmax_bytes = 8192\nkeep = 4294967296\n", {33'554'432, 2}},
      {"[log]\nkeep = 2.0\n", {33'554'432, 2}},
      {"log = 5\n", {33'554'432, 2}},
      {"[log]\nkeep = 4\nkeep = 5\n", {33'554'432, 2}},
      {"[log]\nkeep = 4\n[mqtt\nbroker_url = 1\n", {33'554'432, 2}},
      {"[log]\nkeep = 4\n[log]\nmax_bytes = 8192\n", {33'554'432, 2}},
      {"[log]\nkeep = 4\n# \xff\n", {33'554'432, 2}},
  };
  for (const auto& c : cases) {
    write_file(config(), c.text);
    EXPECT_EQ(settings_from(config()), c.settings) << c.text;
  }
}

class RotatingLogTest : public ::testing::Test {
 protected:
  fs::path live() const { return home_.keshd_home() / "logs" / "keshd.log"; }
  // Number 1 is the newest of the old files; higher numbers are older.
  fs::path old(std::uint32_t n) const { return RotatingLog::rotated(live(), n); }
  quorval::testing::TempHome home_;
};

TEST_F(RotatingLogTest, OpensLazilyAndCreatesTheDirectory) {
  RotatingLog log(live(), 4096, 2);
  EXPECT_FALSE(fs::exists(live().parent_path()));
  // An empty event must not open the file, or the log would appear before there is anything in it.
  log.writer().write_all("");
  EXPECT_FALSE(fs::exists(live()));
  log.writer().write_all("one\n");
  EXPECT_EQ(read_file(live()), "one\n");
  EXPECT_EQ(old(1), fs::path(live().string() + ".1"));
}

// Under a permissive umask the log and the folders it makes are still
// owner-only, and a log an older build left readable by others is tightened.
TEST_F(RotatingLogTest, LogAndItsFoldersAreOwnerOnly) {
  // With a umask of 0 no bits are masked, so the modes seen are those the log itself sets. The
  // umask belongs to the whole process and is put back before the checks.
  const mode_t before = ::umask(0);
  RotatingLog log(live(), 4096, 2);
  log.writer().write_all("one\n");
  ::umask(before);
  EXPECT_EQ(test_files::mode_of(live()), 0600u);
  EXPECT_EQ(test_files::mode_of(live().parent_path()), 0700u);
  EXPECT_EQ(test_files::mode_of(home_.keshd_home()), 0700u);

  const fs::path other = home_.home() / "other" / "keshd.log";
  write_file(other, "old\n");
  test_files::set_mode(other, 0644);
  RotatingLog older(other, 4096, 2);
  // Opening an existing log changes its mode to 0600 but appends to its content.
  older.writer().write_all("two\n");
  EXPECT_EQ(test_files::mode_of(other), 0600u);
  EXPECT_EQ(read_file(other), "old\ntwo\n");
}

// A link planted at the log's path is never followed: its target keeps its
// content, and writing resumes into a real file once the link is gone.
TEST_F(RotatingLogTest, ALinkAtThePathIsNeverFollowed) {
  const fs::path target = home_.home() / "victim";
  write_file(target, "precious\n");
  fs::create_directories(live().parent_path());
  fs::create_symlink(target, live());
  RotatingLog log(live(), 4096, 2);
  log.writer().write_all("planted\n");
  EXPECT_EQ(read_file(target), "precious\n");
  fs::remove(live());
  // The same object is used again: a refused open is not remembered, so no restart is needed.
  log.writer().write_all("kept\n");
  EXPECT_EQ(read_file(live()), "kept\n");
  EXPECT_EQ(read_file(target), "precious\n");
}

TEST_F(RotatingLogTest, KeepsTheNewestOldFilesInOrder) {
  RotatingLog log(live(), 4096, 2);
  // Two events of 3000 bytes exceed 4096, so each one after the first causes a rotation. a moves
  // to ".1", then to ".2", and is dropped when d arrives.
  const std::string a(3000, 'a'), b(3000, 'b'), c(3000, 'c'), d(3000, 'd');
  for (const auto& event : {a, b, c, d})
    log.writer().write_all(event);
  // Three rotations: the oldest contents are gone.
  EXPECT_EQ(read_file(live()), d);
  EXPECT_EQ(read_file(old(1)), c);
  EXPECT_EQ(read_file(old(2)), b);
  EXPECT_FALSE(fs::exists(old(3)));
}

TEST_F(RotatingLogTest, NeverGrowsPastTheLimit) {
  RotatingLog log(live(), 4096, 3);
  // Lines of 100 bytes fit 40 times into 4096. 200 lines therefore fill five files, of which the
  // live one and three old ones remain, and the first 40 lines are gone.
  const std::string line = std::string(99, 'x') + "\n";
  for (int i = 0; i < 200; ++i)
    log.writer().write_all(line);
  for (const auto& path : {live(), old(1), old(2), old(3)}) {
    EXPECT_LE(fs::file_size(path), 4096u) << path;
    EXPECT_EQ(fs::file_size(path) % line.size(), 0u) << "events stay whole in " << path;
  }
  EXPECT_FALSE(fs::exists(old(4)));
}

TEST_F(RotatingLogTest, OversizedEventRotatesEvenAnEmptyFile) {
  RotatingLog log(live(), 4096, 2);
  fs::create_directories(live().parent_path());
  write_file(live(), "");
  // An event larger than the limit is neither split nor dropped: it gets a fresh file of its own,
  // which is then over the limit, so the next event rotates again.
  const std::string event(10'000, 'e');
  log.writer().write_all(event);
  EXPECT_EQ(read_file(old(1)), "");
  EXPECT_EQ(read_file(live()), event);
  log.writer().write_all("next\n");
  EXPECT_EQ(read_file(old(1)), event);
  EXPECT_EQ(read_file(live()), "next\n");
}

TEST_F(RotatingLogTest, CountsWhatTheFileHeldWhenOpened) {
  write_file(live(), std::string(4000, 'p'));
  RotatingLog log(live(), 4096, 2);
  // 4000 bytes already there and 200 new ones make 4200, over 4096. Counting from zero at opening
  // would have appended instead.
  log.writer().write_all(std::string(200, 'n'));
  EXPECT_EQ(read_file(old(1)), std::string(4000, 'p'));
  EXPECT_EQ(read_file(live()), std::string(200, 'n'));
}

TEST_F(RotatingLogTest, RaisesTooSmallSettings) {
  // The limit is raised to 4096 and the number of old files to 1. a and b make 4000 and share a
  // file, c would make 5000 and rotates, and d does so again, leaving c in ".1" while a and b are
  // dropped.
  RotatingLog log(live(), 10, 0);
  log.writer().write_all(std::string(3000, 'a'));
  log.writer().write_all(std::string(1000, 'b'));  // 4000 fits a 4096 limit
  EXPECT_FALSE(fs::exists(old(1)));
  log.writer().write_all(std::string(1000, 'c'));
  log.writer().write_all(std::string(4000, 'd'));
  EXPECT_TRUE(fs::exists(old(1)));  // at least one old file is kept
  EXPECT_FALSE(fs::exists(old(2)));
  EXPECT_EQ(read_file(old(1)), std::string(1000, 'c'));
}

TEST_F(RotatingLogTest, WritesAgainAfterTheDirectoryWasDeleted) {
  RotatingLog log(live(), 4096, 2);
  log.writer().write_all("before\n");
  fs::remove_all(live().parent_path());
  // The open, unlinked file takes events until the next rotation.
  log.writer().write_all("unseen\n");
  EXPECT_FALSE(fs::exists(live()));
  // At 5000 bytes this event forces a rotation, which opens the file by its path again and so
  // recreates the directory.
  log.writer().write_all(std::string(5000, 'r'));
  EXPECT_EQ(read_file(live()), std::string(5000, 'r'));
}

TEST_F(RotatingLogTest, UnwritablePlaceDropsEventsAndRecovers) {
  // A regular file stands where the directory belongs, so neither the directory nor the log can be
  // made until it is removed.
  write_file(live().parent_path(), "a file where the logs directory should be");
  RotatingLog log(live(), 4096, 2);
  log.writer().write_all("lost\n");
  fs::remove(live().parent_path());
  log.writer().write_all("kept\n");
  EXPECT_EQ(read_file(live()), "kept\n");
}

// A FIFO planted at the log's path neither blocks the writer (and every
// thread behind its lock) nor takes events, whether or not something reads
// it; writing resumes into a real file once it is gone.
TEST_F(RotatingLogTest, AFifoAtThePathIsNeverWrittenTo) {
  fs::create_directories(live().parent_path());
  ASSERT_EQ(::mkfifo(live().c_str(), 0600), 0);
  RotatingLog log(live(), 4096, 2);
  log.writer().write_all("no reader\n");

  // O_NONBLOCK lets the reading end open although nobody writes. With a reader present even a
  // non-blocking open for writing would succeed, so the log has to look at the type of the entry
  // as well.
  const int reader = ::open(live().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  log.writer().write_all("a reader\n");
  char buffer[64];
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0);  // nothing was written: no writer ever opened it
  ::close(reader);

  fs::remove(live());
  log.writer().write_all("kept\n");
  EXPECT_EQ(read_file(live()), "kept\n");
}

TEST_F(RotatingLogTest, EventsFromManyThreadsNeverInterleave) {
  // 8 threads write 200 lines of 301 bytes, 481,600 bytes in all. That passes the 64 KiB limit
  // several times, so rotations happen while threads compete, yet it fits within the 16 old files
  // kept.
  RotatingLog log(live(), 64 * 1024, 16);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads run. log is shared by reference and
    // declared before writers, so it outlives them.
    writers.emplace_back([&log, t] {
      const std::string line = std::string(300, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 200; ++i)
        log.writer().write_all(line);
    });
  }
  // Destroying a jthread joins it, so all writing is over before the files are read.
  writers.clear();
  std::size_t lines = 0;
  for (std::uint32_t n = 0; n <= 16; ++n) {
    const fs::path path = n == 0 ? live() : old(n);
    if (!fs::exists(path)) continue;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_EQ(line.size(), 300u);
      // Each thread writes a letter of its own, so a line with two different letters would hold
      // pieces of two events.
      ASSERT_EQ(line.find_first_not_of(line.front()), std::string::npos) << "mixed line in " << path;
    }
  }
  EXPECT_GT(lines, 0u);
}

TEST_F(RotatingLogTest, SinkWritesOneFullLinePerEvent) {
  RotatingLog log(live(), 4096, 2);
  spdlog::logger logger("keshd", std::make_shared<RotatingLogSink>(log.writer()));
  logger.info("shutdown signal received, draining channels");
  logger.warn("team.toml unreadable; running with default team config error={}", "boom");
  // Read without a flush: an event must have reached the file by the time the logging call
  // returns.
  const std::string text = read_file(live());
  // The pattern must match the whole text, so there are exactly two lines, each with a time to the
  // microsecond ending in Z, the level and the logger's name.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info keshd: shutdown signal received, draining channels\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z warning keshd: team\.toml unreadable; running with default team config error=boom\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

}  // namespace
}  // namespace keshd::logging
