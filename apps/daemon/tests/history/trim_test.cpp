#include <ostream>

#include <gtest/gtest.h>

#include "history_fixture.hpp"

namespace keshd::history::store::testing {
namespace {

using Seqs = std::vector<std::uint64_t>;
constexpr std::size_t kMiB = 1024 * 1024;

// Writes envelopes 1..n with the given text sizes straight into the file, so
// a case can start from any file the store may meet at its next start.
void plant(const fs::path& path, const std::vector<std::size_t>& sizes) {
  std::string bytes;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    bytes += framed(envelope(i + 1, "t", sizes[i]));
  spit(path, bytes);
}

// The offsets of the file's records must be where the index says: reading
// every page of one envelope walks them all.
Seqs page_by_page(EventHistory& history, const std::string& runtime) {
  Seqs seen;
  std::uint64_t after = 0;
  while (true) {
    const HistoryPage page = history.read_page(runtime, after, 1);
    if (page.envelopes.empty()) break;
    seen.push_back(page.envelopes[0].sequence);
    after = page.envelopes[0].sequence;
    if (!page.has_more) break;
  }
  return seen;
}

struct TrimCase {
  const char* name;
  std::vector<std::size_t> sizes;  // text bytes of envelopes 1..n already in the file
  Seqs kept;                       // what the file holds before the next record
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class TrimTest : public HistoryTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(TrimTest, KeepsTheNewestRecordsWithinHalfTheLimit) {
  const TrimCase& c = GetParam();
  fs::create_directories(dir());
  EventHistory history(dir());
  const fs::path file = history.agent_path("rt");
  plant(file, c.sizes);
  ASSERT_GE(fs::file_size(file), EventHistory::kMaxBytes);

  const std::uint64_t next = c.sizes.size() + 1;
  history.append("rt", envelope(next, "t"));

  Seqs expected = c.kept;
  expected.push_back(next);
  EXPECT_EQ(sequences(history.read_page("rt", 0, 1000).envelopes), expected);
  EXPECT_EQ(page_by_page(history, "rt"), expected);
  EXPECT_EQ(sequences(history.read_turn("rt", "t")), expected);
  // The file is exactly the kept records and the new one.
  std::string bytes;
  for (std::uint64_t seq : expected)
    bytes += framed(envelope(seq, "t", seq == next ? 8 : c.sizes[seq - 1]));
  EXPECT_EQ(slurp(file), bytes);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Trims, TrimTest,
    ::testing::Values(
        // 17 records of 1 MiB: the newest 7 fit in 8 MiB with their headers.
        TrimCase{"many_records", std::vector<std::size_t>(17, kMiB), {11, 12, 13, 14, 15, 16, 17}},
        // The newest alone is over half the limit: it stays all the same.
        TrimCase{"newest_over_half", {1024, 9 * kMiB, 9 * kMiB}, {3}},
        // A file of one record over the whole limit keeps it.
        TrimCase{"single_huge_record", {17 * kMiB}, {1}},
        // Only the first record is dropped when the rest fits in half.
        TrimCase{"second_record_fits", {8 * kMiB + 100, 8 * kMiB - 64}, {2}},
        // A file far over the limit, planted while the daemon was away.
        TrimCase{"huge_file", std::vector<std::size_t>(60, kMiB), {54, 55, 56, 57, 58, 59, 60}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, AppendsThroughTheStoreTrimAtTheLimit) {
  EventHistory history(dir());
  const fs::path file = history.agent_path("rt");
  std::uint64_t seq = 0;
  while (fs::exists(file) ? fs::file_size(file) < EventHistory::kMaxBytes : true)
    history.append("rt", envelope(++seq, "t", 64 * 1024));
  const std::uint64_t full = seq;
  history.append("rt", envelope(++seq, "t", 64 * 1024));
  EXPECT_LE(fs::file_size(file), EventHistory::kMaxBytes / 2 + framed(envelope(seq, "t", 64 * 1024)).size());
  const Seqs seen = page_by_page(history, "rt");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), seq);
  EXPECT_GT(seen.front(), 1u);
  EXPECT_EQ(seen.size(), seq - seen.front() + 1);
  EXPECT_LT(seen.size(), full);
}

TEST_F(HistoryTest, TrimDropsATornTail) {
  fs::create_directories(dir());
  EventHistory history(dir());
  const fs::path file = history.agent_path("rt");
  plant(file, std::vector<std::size_t>(17, kMiB));
  const std::string torn = framed(envelope(18, "t", 100)).substr(0, 50);
  append_raw(file, torn);
  history.append("rt", envelope(19, "t"));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 100).envelopes), (Seqs{11, 12, 13, 14, 15, 16, 17, 19}));
}

TEST_F(HistoryTest, StaleTemporaryFileDoesNotBlockATrim) {
  fs::create_directories(dir());
  EventHistory history(dir());
  const fs::path file = history.agent_path("rt");
  plant(file, {9 * kMiB, 9 * kMiB});
  spit(file.string() + ".tmp", "left by a crash");
  history.append("rt", envelope(3, "t"));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 100).envelopes), (Seqs{2, 3}));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(HistoryTest, FailedTrimKeepsEveryRecord) {
  fs::create_directories(dir());
  EventHistory history(dir());
  const fs::path file = history.agent_path("rt");
  plant(file, {9 * kMiB, 9 * kMiB});
  // A folder where the temporary file goes makes the trim fail.
  fs::create_directories(file.string() + ".tmp/inner");
  history.append("rt", envelope(3, "t"));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 100).envelopes), (Seqs{1, 2, 3}));
  EXPECT_GT(fs::file_size(file), EventHistory::kMaxBytes);
}

}  // namespace
}  // namespace keshd::history::store::testing
