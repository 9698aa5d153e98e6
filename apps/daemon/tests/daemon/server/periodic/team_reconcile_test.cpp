/*
 * Checks which configured team gets periodic work and how the cloud-config and skills loops order
 * their steps. Recorder steps write into a local vector in place of real work, and the interval
 * passed to each loop decides whether its timer can fire during the test.
 */
#include "daemon/server/periodic/team_reconcile.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "fakes/spawned.hpp"

namespace keshd::daemon::server::periodic {
namespace {

namespace asio = boost::asio;
using std::chrono::hours;
using std::chrono::milliseconds;

// The step keeps a reference to calls, so the vector must outlive the task; name is copied into
// it.
TeamStep recorder(std::vector<std::string>& calls, std::string name) {
  return [&calls, name](std::string team) -> asio::awaitable<void> {
    calls.push_back(name + " " + team);
    co_return;
  };
}

TEST(TeamReconcile, OnlyANonBlankConfiguredTeamGetsTasks) {
  EXPECT_EQ(team_for_periodic_reconcile(std::nullopt), std::nullopt);
  EXPECT_EQ(team_for_periodic_reconcile("  "), std::nullopt);
  EXPECT_EQ(team_for_periodic_reconcile(" t1 "), "t1");
}

TEST(TeamReconcile, CloudConfigReconcilesNowThenTicksAtOnceAndPeriodically) {
  std::vector<std::string> calls;
  asio::io_context io;
  auto task = keshd::testing::spawn(
      io, run_team_cloud_config({recorder(calls, "now"), recorder(calls, "tick")}, "t1", hours(1)));
  keshd::testing::drive_until(
      io, [] { return false; }, milliseconds(30));
  EXPECT_EQ(calls, (std::vector<std::string>{"now t1", "tick t1"}));
  EXPECT_FALSE(task->done());

  calls.clear();
  // A second context leaves the first task parked on its one-hour timer, so it cannot add to the
  // cleared vector.
  asio::io_context fast;
  auto ticking = keshd::testing::spawn(
      fast, run_team_cloud_config({recorder(calls, "now"), recorder(calls, "tick")}, "t1", milliseconds(5)));
  // Calls 0 and 1 come at once; reaching four needs two more ticks from the 5 ms timer.
  ASSERT_TRUE(keshd::testing::drive_until(fast, [&] { return calls.size() >= 4; }));
  EXPECT_EQ(calls[0], "now t1");
  EXPECT_EQ(calls[3], "tick t1");
}

TEST(TeamReconcile, SkillsRunTwiceInARowAtStart) {
  std::vector<std::string> calls;
  asio::io_context io;
  auto task = keshd::testing::spawn(io, run_team_skills(recorder(calls, "skills"), "t1", hours(1)));
  keshd::testing::drive_until(
      io, [] { return false; }, milliseconds(30));
  EXPECT_EQ(calls, (std::vector<std::string>{"skills t1", "skills t1"}));
}

}  // namespace
}  // namespace keshd::daemon::server::periodic
