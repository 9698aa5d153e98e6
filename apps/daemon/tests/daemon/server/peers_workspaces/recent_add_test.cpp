/*
 * Checks the 120-second window in which a recent workspace add still counts, both for a single
 * entry and for pruning the map. Times are built from one fixed stamp, so the limits are hit
 * exactly and no real clock is read.
 */
#include "daemon/server/peers_workspaces/recent_add.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace keshd::daemon::server::peers_workspaces {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
const auto kStamp = std::chrono::steady_clock::time_point(seconds(10'000));

TEST(RecentWorkspaceAdd, CoversSameIdsWhileFewerThan120WholeSecondsPassed) {
  const RecentWorkspaceAdd entry{.workspace_id = "ws-1", .team_id = "t1", .added_at = kStamp};
  // An entry covers a request only if id and team both match and the age is below the limit:
  // 119.999 seconds is still in, exactly 120 is out. A negative age counts as fresh.
  struct Case {
    const char* id;
    const char* team;
    std::chrono::steady_clock::duration after;
    bool covered;
  } cases[] = {
      {"ws-1", "t1", seconds(0), true},    {"ws-1", "t1", seconds(119) + milliseconds(999), true},
      {"ws-1", "t1", seconds(120), false}, {"ws-1", "t1", -seconds(500), true},  // a stamp ahead of the clock
      {"ws-2", "t1", seconds(1), false},   {"ws-1", "t2", seconds(1), false},
      {"ws-1", "", seconds(1), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(entry.covers(c.id, c.team, kStamp + c.after), c.covered)
        << c.id << " " << c.team << " " << c.after.count();
}

TEST(RecentWorkspaceAdd, PruneRemovesEntries120SecondsOldOrOlder) {
  // The ages are 120, 5000, 119 and -300 seconds. The first two go, so pruning has the same limit
  // as covers() and drops no entry that could still match.
  RecentWorkspaceAdds adds{
      {"/old", {.workspace_id = "a", .team_id = "t", .added_at = kStamp - seconds(120)}},
      {"/older", {.workspace_id = "b", .team_id = "t", .added_at = kStamp - seconds(5000)}},
      {"/fresh", {.workspace_id = "c", .team_id = "t", .added_at = kStamp - seconds(119)}},
      {"/ahead", {.workspace_id = "d", .team_id = "t", .added_at = kStamp + seconds(300)}},
  };
  prune_recent_adds(adds, kStamp);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_TRUE(adds.contains("/fresh"));
  EXPECT_TRUE(adds.contains("/ahead"));
}

}  // namespace
}  // namespace keshd::daemon::server::peers_workspaces
