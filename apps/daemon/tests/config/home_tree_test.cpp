/*
 * Exercises the upkeep of the daemon's home folder against a real temporary directory: creating
 * the fixed folders, tightening modes, purging v1 files once, scrubbing tokens, moving the
 * unclaimed team's data and recording the support owner. Each test plants files, calls home_tree
 * with a Layout and then checks names, modes, contents and captured log lines. Two rules recur:
 * links are not followed out of the home, and a team id must be a single directory name. The purge
 * depends on a marker file under teams/, so what is planted before and after it matters.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/home_tree.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config {
namespace {

namespace fs = std::filesystem;
using test_files::listing;
using test_files::mode_of;
using test_files::read_file;
using test_files::set_mode;
using test_files::write_file;
using testing::LogCapture;

// Gives each test its own temporary home. Members are initialised in the order they are declared,
// so temp_ must come first, then home_, from which teams_ and layout_ are built.
class HomeTreeTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp_;
  fs::path home_ = temp_.keshd_home();
  fs::path teams_ = home_ / "teams";
  Layout layout_{home_};
  // Only the home itself is made. teams/ is left out so that tests can put a link or a plain file
  // in its place.
  void SetUp() override { fs::create_directories(home_); }
};

// ---- ensure ----------------------------------------------------------------

TEST_F(HomeTreeTest, EnsureCreatesTheFourFixedDirectories) {
  LogCapture log;
  home_tree::ensure(layout_);
  // An exact listing also catches extra entries, which checks for single folders would miss.
  EXPECT_EQ(listing(home_), "cache logs run teams");
  EXPECT_TRUE(log.lines().empty());
}

// Owner-only whatever the umask, the home itself included when it is made
// here; a folder already there keeps its mode.
TEST_F(HomeTreeTest, EnsureMakesTheFoldersOwnerOnly) {
  // fs::remove deletes a directory only when it is empty, as it is right after SetUp. ensure must
  // then create the home as well.
  fs::remove(home_);
  const fs::path cache = home_ / "cache";
  // With a umask of 0 nothing is masked off, so 0700 can only come from the mode the code asks
  // for. The umask belongs to the whole process and is put back before any check runs.
  const mode_t before = ::umask(0);
  home_tree::ensure(layout_);
  ::umask(before);
  for (const fs::path& dir : {home_, home_ / "logs", home_ / "run", home_ / "teams", cache})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;

  // 0750 differs from what ensure gives a new folder, so a mode reset by the second call would
  // show.
  set_mode(cache, 0750);
  home_tree::ensure(layout_);
  EXPECT_EQ(mode_of(cache), 0750u);
}

// A home that an older build (or a wide umask) left 0755 is made owner-only
// at start: the home, logs/, run/, teams/ and the log files; cache/ keeps its
// mode, and nothing is changed through a link.
TEST_F(HomeTreeTest, TightenMakesAnExistingHomeOwnerOnly) {
  home_tree::ensure(layout_);
  const fs::path logs = home_ / "logs";
  // The folders are opened up only after ensure has made them; cache/ is included to show later
  // that it is left alone.
  for (const fs::path& dir : {home_, logs, home_ / "run", teams_, home_ / "cache"})
    set_mode(dir, 0755);
  write_file(logs / "keshd.log", "now\n");
  write_file(logs / "keshd.log.1", "before\n");
  set_mode(logs / "keshd.log", 0644);
  // 0666 on the rotated log shows that files with a numeric suffix are tightened too, not just
  // names ending in ".log".
  set_mode(logs / "keshd.log.1", 0666);
  const fs::path outside = temp_.home() / "outside.txt";
  write_file(outside, "not ours to change\n");
  set_mode(outside, 0644);
  // chmod follows links, so tightening this entry by its path would change the file outside the
  // home.
  fs::create_symlink(outside, logs / "linked.log");
  const fs::path outside_dir = temp_.home() / "outside-dir";
  fs::create_directories(outside_dir);
  set_mode(outside_dir, 0755);
  fs::create_directory_symlink(outside_dir, logs / "linked-dir");
  // A FIFO is neither a regular file nor a link; its mode has to stay as it is even though its
  // name looks like a log.
  ASSERT_EQ(::mkfifo((logs / "fifo.log").c_str(), 0644), 0);

  LogCapture log;
  home_tree::tighten_private_dirs(layout_);
  for (const fs::path& dir : {home_, logs, home_ / "run", teams_})
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  EXPECT_EQ(mode_of(home_ / "cache"), 0755u);
  EXPECT_EQ(mode_of(logs / "keshd.log"), 0600u);
  EXPECT_EQ(mode_of(logs / "keshd.log.1"), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(mode_of(outside_dir), 0755u);
  EXPECT_EQ(mode_of(logs / "fifo.log"), 0644u);
  // Skipped entries are passed over silently: links, the FIFO and cache/ cause no warning.
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

// A link where a folder belongs is not followed, and a missing folder is no
// failure.
TEST_F(HomeTreeTest, TightenNeverFollowsALinkedFolder) {
  const fs::path outside = temp_.home() / "elsewhere";
  fs::create_directories(outside);
  set_mode(outside, 0755);
  // teams/ does not exist yet, so the link can take its name.
  fs::create_directory_symlink(outside, teams_);
  LogCapture log;
  home_tree::tighten_private_dirs(layout_);
  EXPECT_EQ(mode_of(outside), 0755u);
  // Tightening creates nothing: run/ is still absent afterwards.
  EXPECT_FALSE(fs::exists(home_ / "run"));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(HomeTreeTest, EnsureLogsAFailureAndGoesOn) {
  // A plain file called "logs" makes creating that directory fail, while the other three names
  // stay free.
  write_file(home_ / "logs", "a file where a directory belongs");
  LogCapture log;
  home_tree::ensure(layout_);
  EXPECT_TRUE(fs::is_directory(home_ / "run"));
  EXPECT_TRUE(fs::is_directory(home_ / "cache"));
  EXPECT_TRUE(fs::is_directory(home_ / "teams"));
  // One failure gives one warning, and the line names the folder concerned.
  ASSERT_EQ(log.count("warning create keshd layout dir failed dir="), 1);
  EXPECT_NE(log.text().find((home_ / "logs").string()), std::string::npos);
}

// ---- purge_v1_layout -------------------------------------------------------

// A listening Unix socket, as a v1 daemon left it.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts the path to the size of sun_path and always terminates it, so the path must fit,
  // or the socket would appear under a shortened name.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // bind alone creates the socket file, and closing the descriptor leaves it on disk.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(HomeTreeTest, PurgeRemovesTheV1FilesOnceAndCountsThem) {
  make_socket(home_ / "keshd.sock");
  write_file(home_ / "daemon.toml", "team_id = \"old\"\n");
  write_file(home_ / "sessions.toml.bak.1", "x");
  // The whole history tree counts as one removal, however many files it holds.
  write_file(home_ / "history" / "a" / "b.json", "{}");
  // These stay: a directory named like a backup, and a current log file.
  fs::create_directories(home_ / "logs.bak.d");
  write_file(home_ / "keshd.log", "log");

  LogCapture log;
  home_tree::purge_v1_layout(layout_);

  // teams/ was not planted; it is there because the marker is written into it.
  EXPECT_EQ(listing(home_), "keshd.log logs.bak.d teams");
  EXPECT_EQ(read_file(teams_ / ".v1-purged"), "v1 layout removed\n");
  // The four are the socket, daemon.toml, the sessions backup and the history folder.
  EXPECT_EQ(log.count("info removed the v1 keshd layout (ADR-0006 hard cutover) removed=4"), 1);
}

TEST_F(HomeTreeTest, PurgeOfAFreshHomeWritesTheMarkerAndLogsNothing) {
  LogCapture log;
  home_tree::purge_v1_layout(layout_);
  // The marker is written even when there was nothing to remove, so later starts skip the purge.
  EXPECT_TRUE(fs::is_regular_file(teams_ / ".v1-purged"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HomeTreeTest, PurgeDoesNothingOnceMarked) {
  // The marker is empty here: its presence counts, not its text.
  write_file(teams_ / ".v1-purged", "");
  write_file(home_ / "keshd.pid", "123");
  home_tree::purge_v1_layout(layout_);
  EXPECT_EQ(read_file(home_ / "keshd.pid"), "123");
}

TEST_F(HomeTreeTest, PurgeTakesEveryV1ListAndLeavesCurrentTeamState) {
  for (const char* name : {"keshd.cloud-token", "backend.toml", "secret.key", "workspaces.toml"})
    write_file(home_ / name, "x");
  // Each name gets a file inside, so the purge has to remove folders that are not empty.
  for (const char* name :
       {"apps", "attachments", "mcp-configs", "pi-sessions", "team-secrets", "palvenor", "quorval"})
    write_file(home_ / name / "inside", "x");
  for (const char* name : {"quorval-team", "cloud", "sync"})
    write_file(teams_ / "t1" / name / "inside", "x");
  // state/ lies beside the removed team folders and must survive with its content.
  write_file(teams_ / "t1" / "state" / "team.toml", "x");
  // This folder lies outside the keshd home, below the user's home directory.
  const fs::path support = temp_.home() / ".local/share/kesh";
  write_file(support / "old.db", "x");

  LogCapture log;
  home_tree::purge_v1_layout(layout_);

  EXPECT_EQ(listing(home_), "teams");
  EXPECT_EQ(listing(teams_ / "t1"), "state");
  EXPECT_TRUE(fs::exists(teams_ / "t1/state/team.toml"));
  EXPECT_FALSE(fs::exists(support));
  // 4 files, 7 directories, 3 team directories and the support folder.
  EXPECT_EQ(log.count("removed=15"), 1);
}

TEST_F(HomeTreeTest, PurgeNeverFollowsALinkOutOfTheHome) {
  // The target is reached by two links: one under a name the purge removes, one posing as a team
  // folder.
  const fs::path outside = temp_.home() / "outside";
  write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, home_ / "history");
  fs::create_directories(teams_);
  fs::create_directory_symlink(outside, teams_ / "linked-team");
  // Reached through the link this would be teams/linked-team/cloud, and "cloud" is a name the
  // purge removes from real team folders.
  write_file(outside / "cloud" / "keep.txt", "keep");

  home_tree::purge_v1_layout(layout_);

  // symlink_status looks at the link itself, so this proves that the link is gone. Plain
  // fs::exists would follow it and answer for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "history")));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_file(outside / "cloud" / "keep.txt"), "keep");
}

TEST_F(HomeTreeTest, PurgeRetriesAtNextStartWhenTheMarkerCannotBeWritten) {
  write_file(teams_, "teams is a file, so the marker cannot be written");
  write_file(home_ / "daemon.toml", "v1");
  {
    LogCapture log;
    home_tree::purge_v1_layout(layout_);
    // The failed marker is a warning, not an error for the caller.
    EXPECT_EQ(log.count("warning could not mark the v1 purge; it will retry next boot error="), 1);
  }
  // The files go even though the marker could not be written.
  EXPECT_FALSE(fs::exists(home_ / "daemon.toml"));

  // A daemon.toml written in between goes again at the next start.
  write_file(home_ / "daemon.toml", "written after the failed purge");
  // Without a marker the purge runs in full again, so it has to be repeatable.
  home_tree::purge_v1_layout(layout_);
  EXPECT_FALSE(fs::exists(home_ / "daemon.toml"));
}

TEST_F(HomeTreeTest, PurgeStopsWhenTheHomeIsNoDirectory) {
  // A plain file now stands where the home belongs; the purge must neither replace nor delete it.
  fs::remove_all(home_);
  write_file(home_, "not a directory");
  home_tree::purge_v1_layout(layout_);
  EXPECT_EQ(read_file(home_), "not a directory");
}

// ---- scrub_team_state_credentials ------------------------------------------

TEST_F(HomeTreeTest, ScrubRemovesCloudTokensAndTightensBackendToml) {
  write_file(teams_ / "t1/state/cloud-token", "secret");
  // The temporary name is planted too, since it can hold the same secret as the finished file.
  write_file(teams_ / "t1/state/cloud-token.tmp", "secret");
  write_file(teams_ / "t1/state/backend.toml", "refresh_token = \"x\"\n");
  set_mode(teams_ / "t1/state/backend.toml", 0644);
  write_file(teams_ / "t2/state/backend.toml", "x");
  // 0700 grants nothing to group or others, so it is left as it is and not normalised to 0600.
  // Only modes that let others in, such as 0644 and 0640, are rewritten.
  set_mode(teams_ / "t2/state/backend.toml", 0700);
  fs::create_directories(teams_ / "t3");  // no state: skipped
  // Readable by the group alone is still readable by others than the owner.
  write_file(teams_ / "t4/state/backend.toml", "x");
  set_mode(teams_ / "t4/state/backend.toml", 0640);

  LogCapture log;
  home_tree::scrub_team_state_credentials(layout_);

  EXPECT_EQ(listing(teams_ / "t1/state"), "backend.toml");
  EXPECT_EQ(mode_of(teams_ / "t1/state/backend.toml"), 0600u);
  EXPECT_EQ(mode_of(teams_ / "t2/state/backend.toml"), 0700u);
  EXPECT_EQ(mode_of(teams_ / "t4/state/backend.toml"), 0600u);
  EXPECT_EQ(log.count("info removed cloud access-token file path="), 2);
  // The two token removals are the only lines: tightening a mode is not logged, nor is the team
  // without state.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(HomeTreeTest, ScrubWarnsWhenATokenCannotBeRemoved) {
  // Creating "inside" makes cloud-token itself a directory that is not empty.
  fs::create_directories(teams_ / "t1/state/cloud-token/inside");  // a directory cannot be unlinked
  LogCapture log;
  home_tree::scrub_team_state_credentials(layout_);
  EXPECT_EQ(log.count("warning remove cloud access-token file path="), 1);
}

// ---- promote_unclaimed -----------------------------------------------------

TEST_F(HomeTreeTest, PromoteMovesTheUnclaimedDirectoryToANewTeam) {
  write_file(teams_ / "_unclaimed/state/runtimes.toml", "bindings = []\n");
  write_file(teams_ / "_unclaimed/workspace/notes.md", "n");
  // The id is trimmed first, so "  t1  " becomes the folder t1. No such folder exists yet, so
  // everything moves, workspace included.
  ASSERT_TRUE(home_tree::promote_unclaimed(layout_, "  t1  "));
  EXPECT_FALSE(fs::exists(teams_ / "_unclaimed"));
  EXPECT_EQ(read_file(teams_ / "t1/state/runtimes.toml"), "bindings = []\n");
  EXPECT_TRUE(fs::exists(teams_ / "t1/workspace/notes.md"));
}

TEST_F(HomeTreeTest, PromoteOfNothingOrOfTheUnclaimedTeamDoesNothing) {
  // Having nothing to promote is a success and must not create the team's folder.
  EXPECT_TRUE(home_tree::promote_unclaimed(layout_, "t1"));
  EXPECT_FALSE(fs::exists(teams_ / "t1"));

  write_file(teams_ / "_unclaimed/state/x", "x");
  // Blank ids stand for the unclaimed team, so all three would move the folder onto itself.
  for (const char* id : {"_unclaimed", "", "   "}) {
    EXPECT_TRUE(home_tree::promote_unclaimed(layout_, id));
    EXPECT_TRUE(fs::exists(teams_ / "_unclaimed/state/x"));
  }
}

TEST_F(HomeTreeTest, PromoteOntoATeamWithoutStateMovesOnlyTheState) {
  write_file(teams_ / "_unclaimed/state/x", "x");
  write_file(teams_ / "_unclaimed/workspace/w", "w");
  // The team folder exists but has no state/, so there is nothing to clash with the unclaimed
  // state.
  fs::create_directories(teams_ / "t1/workspace");
  LogCapture log;
  ASSERT_TRUE(home_tree::promote_unclaimed(layout_, "t1"));
  EXPECT_EQ(read_file(teams_ / "t1/state/x"), "x");
  // The unclaimed workspace stays behind, because the team already has one of its own.
  EXPECT_EQ(listing(teams_ / "_unclaimed"), "workspace");
  EXPECT_TRUE(log.lines().empty());

  // With nothing else left, the emptied unclaimed directory goes too.
  write_file(teams_ / "_unclaimed/state/y", "y");
  fs::remove_all(teams_ / "_unclaimed/workspace");
  // t2 exists but is empty, so this takes the same path as t1 above: the state moves alone.
  fs::create_directories(teams_ / "t2");
  ASSERT_TRUE(home_tree::promote_unclaimed(layout_, "t2"));
  EXPECT_FALSE(fs::exists(teams_ / "_unclaimed"));
}

TEST_F(HomeTreeTest, PromoteOntoATeamWithStateMergesNothingAndWarns) {
  write_file(teams_ / "_unclaimed/state/x", "unclaimed");
  write_file(teams_ / "t1/state/x", "claimed");
  LogCapture log;
  // The call still succeeds; declining to merge is reported by the warning, not by the result.
  ASSERT_TRUE(home_tree::promote_unclaimed(layout_, "t1"));
  // Both copies of x keep their own text, so nothing was overwritten in either direction.
  EXPECT_EQ(read_file(teams_ / "_unclaimed/state/x"), "unclaimed");
  EXPECT_EQ(read_file(teams_ / "t1/state/x"), "claimed");
  EXPECT_EQ(log.count("warning claimed a team that already has local state; leaving the unclaimed directory "
                      "in place rather than merging from="),
            1);
}

TEST_F(HomeTreeTest, PromoteRefusesATeamIdThatLeavesTheTeamsDirectory) {
  write_file(teams_ / "_unclaimed/state/x", "x");
  // Joined to teams/, "../escaped" would land directly in the home, which is why the last check
  // looks for "escaped" there.
  for (const char* id : {"../escaped", "..", "a/b"}) {
    SCOPED_TRACE(id);
    auto result = home_tree::promote_unclaimed(layout_, id);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::invalid_argument);
  }
  EXPECT_TRUE(fs::exists(teams_ / "_unclaimed/state/x"));
  EXPECT_FALSE(fs::exists(home_ / "escaped"));
}

// ---- support owner ---------------------------------------------------------

TEST_F(HomeTreeTest, WriteSupportOwnerWritesTheTrimmedOwnerOrRemovesTheFile) {
  ASSERT_TRUE(home_tree::write_support_owner(layout_, "t1", " actor-9 "));
  EXPECT_EQ(read_file(teams_ / "t1/state/support.toml"), "owner_actor_id = \"actor-9\"\n");

  // A blank owner counts as no owner and deletes the file. The next two calls show that deleting
  // is also a success when the file, or the whole team, is absent.
  ASSERT_TRUE(home_tree::write_support_owner(layout_, "t1", "  "));
  EXPECT_FALSE(fs::exists(teams_ / "t1/state/support.toml"));
  EXPECT_TRUE(home_tree::write_support_owner(layout_, "t1", std::nullopt));
  EXPECT_TRUE(home_tree::write_support_owner(layout_, "never-created", std::nullopt));

  // The team id is checked before it becomes part of a path.
  auto refused = home_tree::write_support_owner(layout_, "../t1", "actor-9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::invalid_argument);
}

// The result has three states. No file gives std::nullopt, a file without a usable owner gives an
// empty string, and otherwise the trimmed owner is returned. Callers must not treat the first two
// alike.
TEST_F(HomeTreeTest, ActiveSupportOwnerFollowsTheActiveTeamsFile) {
  write_file(home_ / "daemon.toml", "active_team = \"t1\"\n");
  const fs::path file = teams_ / "t1/state/support.toml";
  EXPECT_EQ(home_tree::active_support_owner(layout_), std::nullopt);

  struct Case {
    std::string content;
    std::string owner;
  };
  const Case cases[] = {
      {"owner_actor_id = \"  a1 \"\nother = 1\n", "a1"},
      {"owner_actor_id = \"\"\n", ""},
      {"other = \"no owner\"\n", ""},  // lacks the key
      {"owner_actor_id = \n", ""},     // not TOML
      {"owner_actor_id = 5\n", ""},    // wrong type
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(file, c.content);
    // The expected value is wrapped in an optional so that an empty owner cannot pass for
    // std::nullopt.
    EXPECT_EQ(home_tree::active_support_owner(layout_), std::optional<std::string>(c.owner));
  }
  fs::remove(file);
  // A directory under the file's name still counts as present, so the answer is an empty owner,
  // not std::nullopt.
  fs::create_directories(file);  // unreadable as a file: support mode, no owner
  EXPECT_EQ(home_tree::active_support_owner(layout_), std::optional<std::string>(""));
}

// ---- the active team and team directory names --------------------------------

TEST_F(HomeTreeTest, ActiveTeamComesFromDaemonToml) {
  // Without a daemon.toml the active team is the unclaimed one.
  EXPECT_EQ(home_tree::active_team(layout_), "_unclaimed");
  EXPECT_EQ(home_tree::active_state_dir(layout_), home_ / "teams/_unclaimed/state");
  write_file(home_ / "daemon.toml", "active_team = \" team-7 \"\n");
  EXPECT_EQ(home_tree::active_team(layout_), "team-7");
  EXPECT_EQ(home_tree::active_state_dir(layout_), home_ / "teams/team-7/state");
}

TEST(HomeTree, TeamDirectoryNameRefusesIdsThatAreNotOneComponent) {
  struct Case {
    std::string id;
    std::string expected;  // empty: refused
  };
  // Blank ids are not refused but map to "_unclaimed". The last id is built with an explicit
  // length of 3, because a plain C string would end at the NUL and arrive as "a".
  const Case cases[] = {
      {"t1", "t1"},
      {"  t1  ", "t1"},
      {"", "_unclaimed"},
      {" \t ", "_unclaimed"},
      {"_unclaimed", "_unclaimed"},
      {"..", ""},
      {".", ""},
      {"../t1", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto name = home_tree::team_directory_name(c.id);
    // An empty expectation can stand for a refusal because no accepted id yields an empty name.
    if (c.expected.empty()) {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error(), std::errc::invalid_argument);
    } else {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.expected);
    }
  }
}

// Everything works below the home of the Layout it is given, whatever
// KESHD_HOME says.
TEST_F(HomeTreeTest, WorksBelowTheGivenHomeNotTheEnvironments) {
  const fs::path other = temp_.home() / "other-home";
  const Layout other_layout(other);
  write_file(other / "keshd.pid", "v1");
  write_file(other / "teams/_unclaimed/state/x", "x");

  // The purge has to come before daemon.toml is written, since without a marker it would delete
  // that file too.
  home_tree::purge_v1_layout(other_layout);
  home_tree::ensure(other_layout);
  write_file(other / "daemon.toml", "active_team = \"t2\"\n");
  ASSERT_TRUE(home_tree::promote_unclaimed(other_layout, "t2"));
  ASSERT_TRUE(home_tree::write_support_owner(other_layout, "t2", "actor-1"));

  EXPECT_EQ(listing(other), "cache daemon.toml logs run teams");
  EXPECT_TRUE(fs::exists(other / "teams/.v1-purged"));
  EXPECT_EQ(read_file(other / "teams/t2/state/x"), "x");
  EXPECT_EQ(home_tree::active_support_owner(other_layout), std::optional<std::string>("actor-1"));
  // The fixture's own home is still empty, so a call that fell back to the environment would show
  // here or in the listing below.
  EXPECT_EQ(home_tree::active_support_owner(layout_), std::nullopt);
  EXPECT_EQ(listing(home_), "");
}

}  // namespace
}  // namespace keshd::config
