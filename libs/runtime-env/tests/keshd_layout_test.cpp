/*
 * Checks how the active team id is read from daemon.toml and how team paths are built from an id.
 * The fixture sets the file's modification time itself, because active_team caches its answer by
 * that time. Input without exactly one usable id gives `_unclaimed`, and the path functions fall
 * back to the same name for ids they cannot use.
 */
#include "quorval/runtime_env/keshd_layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quorval/testing/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::runtime_env::keshd_layout {
namespace {

namespace fs = std::filesystem;

class ActiveTeamTest : public ::testing::Test {
 protected:
  ActiveTeamTest() { fs::create_directories(keshd()); }
  fs::path keshd() const { return home_.keshd_home(); }
  void write_config(const std::string& text, fs::file_time_type when) {
    testing::write_text(keshd() / "daemon.toml", text);
    // Has to follow the write, which would itself change the modification time.
    fs::last_write_time(keshd() / "daemon.toml", when);
  }
  // Each write gets its own modification time so the cache sees it.
  void write_config(const std::string& text) {
    write_config(text, fs::file_time_type::clock::now() + std::chrono::seconds(++tick_));
  }
  testing::TempHome home_;
  int tick_ = 0;
};

TEST_F(ActiveTeamTest, NoFileMeansUnclaimed) {
  EXPECT_EQ(active_team(keshd()), "_unclaimed");
}

TEST_F(ActiveTeamTest, ReadsTheOneKeyItNeeds) {
  struct Case {
    std::string toml;
    std::string expected;
  };
  // active_team and team_id are two spellings of one field, so having both is an error even if
  // each is valid. A syntax error on another line also voids a good id, and a key inside a table
  // does not count.
  const std::vector<Case> cases = {
      {"active_team = \"  t1  \"\n[http]\nport = 1\n", "t1"},
      {"team_id = \" t2\"\nother = [1, 2]\n", "t2"},
      {"active_team = \"t1\"\nteam_id = \"t2\"\n", "_unclaimed"},  // duplicate of the one field
      {"active_team = 5\n", "_unclaimed"},
      {"active_team = \"t1\"\nbroken = \n", "_unclaimed"},
      {"[team]\nactive_team = \"t1\"\n", "_unclaimed"},
      {"active_team = \"   \"\n", "_unclaimed"},
      {"unrelated = true\n", "_unclaimed"},
      {"active_team = \"../../etc\"\n", "_unclaimed"},
      {"active_team = \"..\"\n", "_unclaimed"},
      {"active_team = \"a\\\\b\"\n", "_unclaimed"},
  };
  for (const Case& c : cases) {
    write_config(c.toml);
    EXPECT_EQ(active_team(keshd()), c.expected) << c.toml;
  }
}

TEST_F(ActiveTeamTest, FifoInPlaceOfTheFileMeansUnclaimed) {
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so the
  // call must return without waiting.
  ASSERT_EQ(::mkfifo((keshd() / "daemon.toml").c_str(), 0600), 0);
  EXPECT_EQ(active_team(keshd()), "_unclaimed");
}

// toml++ recursed once per header segment and overflowed the stack.
TEST_F(ActiveTeamTest, DeepTableHeaderMeansUnclaimed) {
  std::string header = "[";
  for (int i = 0; i < 30000; ++i)
    header += "a.";
  write_config("active_team = \"t1\"\n" + header + "a]\n");
  EXPECT_EQ(active_team(keshd()), "_unclaimed");
}

TEST_F(ActiveTeamTest, InvalidUtf8FileMeansUnclaimed) {
  // The byte 0xff cannot occur in UTF-8, and even inside a TOML comment it voids the valid id
  // above it.
  write_config("active_team = \"t1\"\n# \xff\n");
  EXPECT_EQ(active_team(keshd()), "_unclaimed");
}

TEST_F(ActiveTeamTest, AnswerFollowsModificationTime) {
  const auto when = fs::file_time_type::clock::now();
  write_config("active_team = \"t1\"\n", when);
  EXPECT_EQ(active_team(keshd()), "t1");
  // Same modification time: the cached answer stands.
  write_config("active_team = \"t2\"\n", when);
  EXPECT_EQ(active_team(keshd()), "t1");
  // A step of one microsecond must be enough to drop the cached answer, so times may not be
  // compared in whole seconds.
  write_config("active_team = \"t2\"\n", when + std::chrono::nanoseconds(1000));
  EXPECT_EQ(active_team(keshd()), "t2");
}

TEST_F(ActiveTeamTest, CacheIsSafeAcrossThreads) {
  write_config("active_team = \"t1\"\n");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        // Mismatches are counted in an atomic and checked once after the joins.
        if (active_team(keshd()) != "t1") ++wrong;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TeamDirs, JoinTrimmedTeamId) {
  const fs::path home = "/k";
  EXPECT_EQ(team_dir(home, " t1 "), fs::path("/k/teams/t1"));
  EXPECT_EQ(team_dir(home, "  "), fs::path("/k/teams/_unclaimed"));
  EXPECT_EQ(team_dir(home, ".."), fs::path("/k/teams/_unclaimed"));
  // The id is refused as a whole, not normalised: joined as it stands, it would lead to /k/y,
  // outside teams.
  EXPECT_EQ(team_dir(home, "x/../../y"), fs::path("/k/teams/_unclaimed"));
  EXPECT_EQ(team_state_dir(home, "t1"), fs::path("/k/teams/t1/state"));
  EXPECT_EQ(team_workspace_dir(home, "t1"), fs::path("/k/teams/t1/workspace"));
  EXPECT_EQ(control_endpoint(home), fs::path("/k/run/keshd.sock"));
}

}  // namespace
}  // namespace quorval::runtime_env::keshd_layout
