/*
 * Checks that what EventHistory appends comes back in order, by page or by turn, from one file per
 * runtime. Tables of cases drive the paging, turn and file name tests, while the rest each play
 * one scene. Most tests append through a history on the fixture's folder and compare the sequence
 * numbers they read back. Others look beneath that, at the exact bytes in the file, the folder's
 * place in the layout and the permissions. A second instance on the same folder stands for a
 * restart.
 */
#include <ostream>

#include <gtest/gtest.h>

#include "config/home_tree.hpp"
#include "history_fixture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::history::store::testing {
namespace {

using Seqs = std::vector<std::uint64_t>;

// The sequence in `after` is itself excluded, so 2 asks for records from 3 on. `has_more` tells
// whether records remain beyond the page.
struct PageCase {
  const char* name;
  std::uint64_t after;
  std::uint32_t limit;
  Seqs expected;
  bool has_more;
};

void PrintTo(const PageCase& c, std::ostream* os) {
  *os << c.name;
}

class PageTest : public HistoryTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageTest, ReadsThePageAfterASequence) {
  const PageCase& c = GetParam();
  EventHistory history(dir());
  for (std::uint64_t seq : {1, 2, 3})
    history.append("rt", envelope(seq));
  const HistoryPage page = history.read_page("rt", c.after, c.limit);
  EXPECT_EQ(sequences(page.envelopes), c.expected);
  EXPECT_EQ(page.has_more, c.has_more);
}

// With records 1, 2 and 3, a limit of 2 leaves one over and sets has_more. The exact fit returns
// all three and must not, which catches code that takes a full page as a sign of more. A limit of
// 0 still yields one record, so a caller paging through always has a new sequence to continue
// from.
INSTANTIATE_TEST_SUITE_P(
    Pages, PageTest,
    ::testing::Values(PageCase{"first_two", 0, 2, {1, 2}, true}, PageCase{"after_two", 2, 2, {3}, false},
                      PageCase{"limit_zero_counts_as_one", 0, 0, {1}, true},
                      PageCase{"all", 0, 10, {1, 2, 3}, false}, PageCase{"exact_fit", 0, 3, {1, 2, 3}, false},
                      PageCase{"middle", 1, 1, {2}, true}, PageCase{"after_the_last", 3, 5, {}, false},
                      PageCase{"far_past_the_last", 99, 5, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, UnknownRuntimeReadsEmpty) {
  EventHistory history(dir());
  const HistoryPage page = history.read_page("nobody", 0, 10);
  EXPECT_TRUE(page.envelopes.empty());
  EXPECT_FALSE(page.has_more);
  EXPECT_TRUE(history.read_turn("nobody", "t1").empty());
}

// The appends alternate between runtimes, so state carried over from one file to the other would
// show up in the results.
TEST_F(HistoryTest, RuntimesKeepSeparateFiles) {
  EventHistory history(dir());
  history.append("a", envelope(1));
  history.append("b", envelope(7));
  history.append("a", envelope(2));
  EXPECT_EQ(sequences(history.read_page("a", 0, 10).envelopes), (Seqs{1, 2}));
  EXPECT_EQ(sequences(history.read_page("b", 0, 10).envelopes), (Seqs{7}));
}

TEST_F(HistoryTest, EnvelopesComeBackWhole) {
  EventHistory history(dir());
  kesh::Envelope sent = envelope(5, "turn-1");
  sent.actor_id = "actor";
  sent.acp_session_id = "pi:/x.jsonl";
  sent.timestamp = -12;
  history.append("rt", sent);
  const auto page = history.read_page("rt", 0, 1);
  ASSERT_EQ(page.envelopes.size(), 1u);
  // Compares whole envelopes, including the negative timestamp, where the other tests look at
  // sequence numbers only.
  EXPECT_EQ(page.envelopes[0], sent);
}

struct TurnCase {
  const char* name;
  const char* turn;
  Seqs expected;
};

void PrintTo(const TurnCase& c, std::ostream* os) {
  *os << c.name;
}

class TurnTest : public HistoryTest, public ::testing::WithParamInterface<TurnCase> {};

// Turn t1 is split by a record of t2, so the read must go on past the first record that does not
// match.
TEST_P(TurnTest, ReadsEveryEnvelopeOfATurn) {
  const TurnCase& c = GetParam();
  EventHistory history(dir());
  history.append("rt", envelope(1, "t1"));
  history.append("rt", envelope(2, "t2"));
  history.append("rt", envelope(3, "t1"));
  history.append("rt", envelope(4, ""));
  EXPECT_EQ(sequences(history.read_turn("rt", c.turn)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnTest,
                         ::testing::Values(TurnCase{"interleaved", "t1", {1, 3}},
                                           TurnCase{"single", "t2", {2}},
                                           // Envelopes without a turn are not a turn.
                                           TurnCase{"empty_id", "", {}}, TurnCase{"unknown", "t9", {}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, RecordsSurviveARestart) {
  {
    EventHistory history(dir());
    history.append("rt", envelope(1, "t"));
    history.append("rt", envelope(2, "t"));
  }
  EventHistory history(dir());
  // Appending before any read shows that a new instance adds to the file it finds instead of
  // starting it afresh.
  history.append("rt", envelope(3, "t"));
  EXPECT_EQ(sequences(history.read_page("rt", 0, 10).envelopes), (Seqs{1, 2, 3}));
  EXPECT_EQ(sequences(history.read_page("rt", 1, 10).envelopes), (Seqs{2, 3}));
  EXPECT_EQ(sequences(history.read_turn("rt", "t")), (Seqs{1, 2, 3}));
}

TEST_F(HistoryTest, FileHoldsLengthPrefixedEnvelopes) {
  EventHistory history(dir());
  history.append("rt", envelope(1));
  history.append("rt", envelope(2, "t"));
  // The file is nothing but the framed records in append order, with no file header or separators.
  EXPECT_EQ(slurp(history.agent_path("rt")), framed(envelope(1)) + framed(envelope(2, "t")));
}

struct PathCase {
  const char* runtime;
  const char* file;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.runtime;
}

class AgentPathTest : public ::testing::TestWithParam<PathCase> {};

// This test has no HistoryTest folder, so it names one by process id, which keeps test processes
// running side by side apart, and removes it itself.
TEST_P(AgentPathTest, NamesTheFileAfterTheRuntime) {
  EventHistory history(fs::temp_directory_path() / ("history-path-" + std::to_string(::getpid())));
  EXPECT_EQ(history.agent_path(GetParam().runtime), history.dir() / GetParam().file);
  fs::remove_all(history.dir());
}

// Slashes, backslashes and dots each become an underscore while the hyphen stays. The six
// characters of "../../" give six underscores, so the result is a single name inside the folder
// and cannot climb out of it. No name generator is given, since GoogleTest does not accept such
// characters in test names.
INSTANTIATE_TEST_SUITE_P(Names, AgentPathTest,
                         ::testing::Values(PathCase{"runtime.7/a", "runtime_7_a.bin"},
                                           PathCase{"a/b.c", "a_b_c.bin"}, PathCase{"x\\y", "x_y.bin"},
                                           PathCase{"../../etc", "______etc.bin"},
                                           PathCase{"plain-id", "plain-id.bin"}));

TEST(HistoryDir, IsInTheActiveTeamsStateFolder) {
  quorval::testing::TempHome home;
  const Layout layout = Layout::from_env();
  EXPECT_EQ(history_dir(layout), config::home_tree::active_state_dir(layout) / "history");
  // Fixes the folder name on its own, since the check above takes its expected value from the
  // layout code.
  EXPECT_EQ(history_dir(layout).parent_path().filename(), "state");
}

TEST_F(HistoryTest, FolderAndFilesAreOwnerOnly) {
  // With a umask of 0, nothing masks the modes the store asks for; a stricter one could hide a
  // mode that is too open. The umask belongs to the whole process, so it is put back at the end,
  // and the EXPECT checks let a failing test get that far.
  const mode_t old_umask = ::umask(0);
  {
    EventHistory history(dir());
    history.append("rt", envelope(1));
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(dir().parent_path()), 0700u);
    EXPECT_EQ(mode_of(history.agent_path("rt")), 0600u);
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace keshd::history::store::testing
