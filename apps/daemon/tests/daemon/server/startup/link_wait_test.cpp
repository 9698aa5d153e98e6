/*
 * Runs await_link_prerequisites against a scripted cloud and checks which token it returns, how
 * often it asks for each thing, and how it ends on shutdown. The script supplies every callback
 * and retry delay the wait loop uses; its queues decide what each poll finds and its counters
 * record the polls. Control passes through three waits in order: team, broker, then a token that
 * is not about to expire. A test fills the script first, takes needs() from it, then spawns the
 * wait and drives the io_context. A stop message sent on the channel behind the ShutdownWatch
 * makes the wait return nullopt.
 */
#include "daemon/server/startup/link_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::startup {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::spawn;

// A scripted cloud and configuration; every wait is 1 ms so the loops run fast.
struct Script {
  bool team = false;
  // Each adoption takes one entry and sets team to it, so {false, false, true} means the third
  // adoption is the one that finds a team.
  std::deque<bool> team_on_disk;  // what each adoption finds
  bool broker = false;
  std::deque<bool> bootstrap_finds_broker;
  std::deque<std::expected<std::string, std::string>> tokens;
  std::deque<std::optional<std::int64_t>> expiries;
  int adoptions = 0, bootstraps = 0, token_calls = 0, invalidations = 0;

  // The callbacks capture this script by pointer, so it must outlive the returned struct and the
  // task that runs on it. Changes a test makes to the script's fields show up at the next poll.
  LinkPrerequisites needs() {
    return LinkPrerequisites{
        .has_team = [this] { return team; },
        .adopt_team_from_disk =
            [this] {
              ++adoptions;
              // With nothing scripted an adoption is still counted but leaves team as it was, so a
              // wait for a team goes on until shutdown.
              if (!team_on_disk.empty()) {
                team = team_on_disk.front();
                team_on_disk.pop_front();
              }
            },
        .has_broker = [this] { return broker; },
        .refetch_bootstrap = [this]() -> asio::awaitable<void> {
          ++bootstraps;
          if (!bootstrap_finds_broker.empty()) {
            broker = bootstrap_finds_broker.front();
            bootstrap_finds_broker.pop_front();
          }
          co_return;
        },
        .auth_token = [this]() -> asio::awaitable<std::expected<std::string, std::string>> {
          ++token_calls;
          auto next = tokens.front();
          // The last entry stays in the queue and is handed out again for every later fetch. The
          // queue must hold at least one entry before the first fetch, as front() on an empty
          // deque is undefined.
          if (tokens.size() > 1) tokens.pop_front();
          co_return next;
        },
        .cached_credential_expiry_epoch =
            [this] {
              auto next = expiries.front();
              // Same rule as for the tokens: the last expiry repeats, and at least one must be
              // scripted before it is read.
              if (expiries.size() > 1) expiries.pop_front();
              return next;
            },
        .invalidate_cached_credential = [this] { ++invalidations; },
        .now_epoch = [] { return std::int64_t{1'000'000}; },
        .team_recheck = std::chrono::milliseconds(1),
        .broker_recheck = std::chrono::milliseconds(1),
        .token_retry = std::chrono::milliseconds(1),
    };
  }
};

TEST(LinkWait, WaitsForTeamBrokerAndTokenInTurn) {
  asio::io_context io;
  auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
  main_loop::ShutdownWatch shutdown(std::move(stop_rx));
  Script script;
  script.team_on_disk = {false, false, true};
  script.bootstrap_finds_broker = {false, true};
  // The first fetch fails and is tried again after the 1 ms retry delay, which gives the two token
  // calls counted below.
  script.tokens = {std::unexpected(std::string("offline")), std::string("jwt")};
  // No known expiry means the token is taken as it comes, without an invalidation.
  script.expiries = {std::nullopt};
  auto needs = script.needs();
  EXPECT_EQ(drive(io, spawn(io, await_link_prerequisites(needs, shutdown))),
            std::optional<std::string>("jwt"));
  EXPECT_EQ(script.adoptions, 3);
  EXPECT_EQ(script.bootstraps, 2);
  EXPECT_EQ(script.token_calls, 2);
}

TEST(LinkWait, ATokenAboutToExpireIsDroppedOnceAndAFreshOneTaken) {
  // expiry - now - 300: 300 s left is due (0), 301 s left is fine.
  const std::vector<std::tuple<std::int64_t, int>> cases = {{1'000'300, 1}, {1'000'301, 0}, {999'000, 1}};
  for (const auto& [expiry, invalidations] : cases) {
    asio::io_context io;
    auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
    main_loop::ShutdownWatch shutdown(std::move(stop_rx));
    Script script;
    script.team = script.broker = true;
    script.tokens = {std::string("old"), std::string("fresh")};
    // The second read finds no expiry, so the fresh token is accepted. If the first expiry
    // repeated, the refreshed token would be due as well and the loop would go on.
    script.expiries = {expiry, std::nullopt};
    auto needs = script.needs();
    auto token = drive(io, spawn(io, await_link_prerequisites(needs, shutdown)));
    EXPECT_EQ(script.invalidations, invalidations) << expiry;
    // The expired case gives 999'000 - 1'000'000 - 300 = -1300, which is due just like 0, so
    // "fresh" is expected there too.
    EXPECT_EQ(token, std::optional<std::string>(invalidations ? "fresh" : "old")) << expiry;
  }
}

TEST(LinkWait, ATokenThatIsDueAgainRightAfterARefreshWaitsBeforeTheNextTry) {
  asio::io_context io;
  auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
  main_loop::ShutdownWatch shutdown(std::move(stop_rx));
  Script script;
  script.team = script.broker = true;
  script.tokens = {std::string("short-lived")};
  // Ten seconds left gives 10 - 300 = -290, and as the single entry repeats, each refreshed token
  // is due again. The task cannot finish by itself, so the test has to stop it.
  script.expiries = {std::int64_t{1'000'010}};
  auto needs = script.needs();
  needs.token_retry = std::chrono::milliseconds(200);
  auto task = spawn(io, await_link_prerequisites(needs, shutdown));
  io.run_for(std::chrono::milliseconds(500));
  // Without the pause this would be thousands of fetches by now.
  EXPECT_LE(script.token_calls, 5);
  // At least two calls show that the due token was in fact fetched again and that the loop did not
  // simply stall.
  EXPECT_GE(script.token_calls, 2);
  ASSERT_TRUE(stop_tx.try_send(std::monostate{}));
  EXPECT_EQ(drive(io, task), std::nullopt);
}

TEST(LinkWait, TheShutdownSignalEndsEachWaitWithItsLine) {
  // The flags choose which wait the task gets stuck in: no team stops it at the first, a team
  // without a broker at the second, and both with a failing token at the third.
  struct Case {
    bool team, broker;
    bool token_ok;
    std::string line;
  };
  const std::vector<Case> cases = {
      {false, false, true, "shutdown signal received while awaiting team_id"},
      {true, false, true, "shutdown signal received while awaiting MQTT broker"},
      {true, true, false, "shutdown signal received while retrying token fetch"},
  };
  for (const auto& c : cases) {
    keshd::testing::LogCapture log;
    asio::io_context io;
    auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
    main_loop::ShutdownWatch shutdown(std::move(stop_rx));
    Script script;
    script.team = c.team;
    script.broker = c.broker;
    script.tokens = {c.token_ok ? std::expected<std::string, std::string>("t")
                                : std::unexpected(std::string("offline"))};
    script.expiries = {std::nullopt};
    auto needs = script.needs();
    // With an hour between polls the timers cannot end a wait during the test, so a prompt return
    // shows that the signal interrupts the sleep itself.
    needs.team_recheck = needs.broker_recheck = needs.token_retry = std::chrono::hours(1);
    auto task = spawn(io, await_link_prerequisites(needs, shutdown));
    // Gives the task time to reach its wait before the signal is sent; the check that it is not
    // done confirms that it is parked there.
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(task->done());
    ASSERT_TRUE(stop_tx.try_send(std::monostate{}));
    EXPECT_EQ(drive(io, task), std::nullopt) << c.line;
    EXPECT_EQ(log.count(c.line), 1) << c.line;
  }
}

}  // namespace
}  // namespace keshd::daemon::server::startup
