// Files the store did not write as it expects: cut short, holding garbage,
// or something other than a regular file at the history file's name.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace keshd::history::store::testing {
namespace {

using Seqs = std::vector<std::uint64_t>;

// The history folder is made up front because these tests plant something at the file's name
// before any EventHistory exists. The tests then use the runtime "rt", whose records belong in
// rt.bin.
class DamagedFileTest : public HistoryTest {
 protected:
  void SetUp() override {
    HistoryTest::SetUp();
    fs::create_directories(dir());
  }
  fs::path file() const { return dir() / "rt.bin"; }
};

// Says how much of the last record survives. Two earlier records stay whole, so a reader that
// gives up on the entire file would fail too.
struct TornCase {
  const char* name;
  std::size_t keep_bytes;  // of the third record's bytes
};

// GoogleTest finds this overload through the type's namespace and prints the case by name instead
// of dumping its bytes.
void PrintTo(const TornCase& c, std::ostream* os) {
  *os << c.name;
}

class TornTailTest : public DamagedFileTest, public ::testing::WithParamInterface<TornCase> {};

TEST_P(TornTailTest, CutRecordReadsAsAbsentAndIsCutBeforeTheNextAppend) {
  spit(file(),
       framed(envelope(1)) + framed(envelope(2)) + framed(envelope(3)).substr(0, GetParam().keep_bytes));
  {
    EventHistory history(dir());
    EXPECT_EQ(sequences(history.read_page("rt", 0, 10).envelopes), (Seqs{1, 2}));
  }
  // After a restart the next record must not be read as part of the cut one.
  EventHistory history(dir());
  history.append("rt", envelope(4));
  history.append("rt", envelope(5));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 10).envelopes), (Seqs{1, 2, 4, 5}));
  // Comparing bytes shows that the cut record is really gone. The page read above would also pass
  // if the leftovers were merely skipped.
  EXPECT_EQ(slurp(file()),
            framed(envelope(1)) + framed(envelope(2)) + framed(envelope(4)) + framed(envelope(5)));
}

// A record starts with a 4-byte length. Keeping 2 bytes cuts that length in half, 4 leaves it
// without any payload, and 9 leaves it with the first 5 payload bytes.
INSTANTIATE_TEST_SUITE_P(Cuts, TornTailTest,
                         ::testing::Values(TornCase{"inside_header", 2}, TornCase{"header_only", 4},
                                           TornCase{"inside_payload", 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DamagedFileTest, GarbageRecordIsSkipped) {
  // A whole record whose payload is not an envelope (a length-delimited field
  // claiming more bytes than follow).
  const std::string garbage = *frame_record(std::string("\x0a\x7f\x01", 3));
  spit(file(), framed(envelope(1, "t")) + garbage + framed(envelope(3, "t")));
  EventHistory history(dir());
  history.append("rt", envelope(4, "t"));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 10).envelopes), (Seqs{1, 3, 4}));
  // The skipped record does not use up the limit: after sequence 1 with a limit of 1, the page
  // holds 3 and is not empty.
  EXPECT_EQ(sequences(history.read_page("rt", 1, 1).envelopes), (Seqs{3}));
  EXPECT_EQ(sequences(history.read_turn("rt", "t")), (Seqs{1, 3, 4}));
}

TEST_F(DamagedFileTest, FileShorterThanAHeaderReadsEmpty) {
  spit(file(), "\x00\x00");
  EventHistory history(dir());
  EXPECT_TRUE(history.read_page("rt", 0, 10).envelopes.empty());
  history.append("rt", envelope(1));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 10).envelopes), (Seqs{1}));
}

TEST_F(DamagedFileTest, FailedWriteLeavesNoRecordBehindToSwallowTheNext) {
  EventHistory history(dir());
  history.append("rt", envelope(1));
  const auto size = fs::file_size(file());
  // The file size limit stops the write part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit low = saved;
  // Leaves room for 10 more bytes, fewer than the record needs. Only the soft limit drops, so the
  // process may raise it again afterwards. With SIGXFSZ ignored, a write past the limit returns an
  // error instead of killing the test.
  low.rlim_cur = size + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  history.append("rt", envelope(2, "", 100));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, SIG_DFL);
  // The 10 stray bytes are still there after the failed append, so the next append has to deal
  // with them.
  EXPECT_EQ(fs::file_size(file()), size + 10);

  history.append("rt", envelope(3));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 10).envelopes), (Seqs{1, 3}));
  // A new instance has only the file to go by, so this checks the stored bytes and not what the
  // first one remembers.
  EventHistory restarted(dir());
  EXPECT_EQ(sequences(restarted.read_page("rt", 0, 10).envelopes), (Seqs{1, 3}));
}

TEST_F(DamagedFileTest, FolderAtTheNameStoresNothing) {
  // The inner folder keeps the outer one from being empty, so a plain remove could not clear it
  // out of the way.
  fs::create_directories(file() / "inner");
  EventHistory history(dir());
  history.append("rt", envelope(1));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(history.read_page("rt", 0, 10).envelopes.empty());
  EXPECT_TRUE(history.read_turn("rt", "t").empty());
}

// Opening a FIFO for one direction normally waits for the other end, and nobody opens it here, so
// a careless open would hang the test.
TEST_F(DamagedFileTest, FifoAtTheNameNeverBlocks) {
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EventHistory history(dir());
  history.append("rt", envelope(1));
  EXPECT_TRUE(history.read_page("rt", 0, 10).envelopes.empty());
  struct stat info {};
  ASSERT_EQ(::lstat(file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(DamagedFileTest, SymlinkAtTheNameIsNeitherReadNorWrittenThrough) {
  const fs::path outside = root_ / "outside.bin";
  // The target holds valid records, so following the link would show: a read would return 1 and 2,
  // and an append would lengthen the file.
  const std::string planted = framed(envelope(1)) + framed(envelope(2));
  spit(outside, planted);
  fs::create_symlink(outside, file());
  EventHistory history(dir());
  EXPECT_TRUE(history.read_page("rt", 0, 10).envelopes.empty());
  history.append("rt", envelope(3));
  EXPECT_EQ(slurp(outside), planted);
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(DamagedFileTest, FileOverTheReadCapIsNotLoaded) {
  // Sparse: a gigabyte on paper, nothing on disk.
  spit(file(), "");
  fs::resize_file(file(), 1024ull * 1024 * 1024);
  EventHistory history(dir());
  EXPECT_TRUE(history.read_page("rt", 0, 10).envelopes.empty());
  history.append("rt", envelope(1));
  EXPECT_TRUE(history.read_turn("rt", "t").empty());
  // The append still lands at the end of the oversized file, which is neither cut nor replaced.
  EXPECT_EQ(fs::file_size(file()), 1024ull * 1024 * 1024 + framed(envelope(1)).size());
}

}  // namespace
}  // namespace keshd::history::store::testing
