/*
 * Runs the cloud tasks against a fake backend: the endless heartbeat, the advertising of agent
 * types with its retries, and the single report of the client version. Failures go to the log, and
 * for advertising also into a shared state that others can read. The heartbeat runs on real timers
 * in an io_context, while advertising gets its sleep passed in, so minutes of waiting are tested
 * without delay.
 */
#include "daemon/server/periodic/cloud_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::periodic {
namespace {

namespace asio = boost::asio;
using backend::BackendError;
using keshd::testing::FakeBackend;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;

TEST(CloudHeartbeat, FirstBeatAtOnceAndFailuresNeverEndTheTask) {
  LogCapture logs;
  auto cloud = FakeBackend::not_onboarded();
  asio::io_context io;
  auto task = keshd::testing::spawn(io, run_cloud_heartbeat(cloud, std::chrono::milliseconds(5)));
  // Three calls mean that the loop went on after at least two failed beats.
  ASSERT_TRUE(keshd::testing::drive_until(io, [&] { return cloud->calls().size() >= 3; }));
  EXPECT_FALSE(task->done());
  // The drive stops as soon as the third call is seen, and its error line may not be written yet,
  // so only two are required.
  EXPECT_GE(logs.count("cloud heartbeat error: " +
                       BackendError::auth(std::string(FakeBackend::kNotOnboarded)).message()),
            2);
  EXPECT_EQ(cloud->calls()[0], "heartbeat");
}

TEST(CloudHeartbeat, FirstTickDoesNotWaitForThePeriod) {
  auto cloud = std::make_shared<FakeBackend>();
  cloud->succeed("heartbeat");
  asio::io_context io;
  // With a period of an hour and a limit of two seconds below, a loop that slept before its first
  // beat would fail here.
  auto task = keshd::testing::spawn(io, run_cloud_heartbeat(cloud, std::chrono::hours(1)));
  ASSERT_TRUE(keshd::testing::drive_until(
      io, [&] { return !cloud->calls().empty(); }, std::chrono::seconds(2)));
  EXPECT_EQ(cloud->calls().size(), 1u);
}

class Advertise : public ::testing::Test {
 protected:
  void run(std::vector<std::string> types) {
    // Stands in for the timer: it notes the requested seconds and returns at once, so waits_ holds
    // the whole retry schedule in order.
    Sleep sleep = [this](std::chrono::seconds delay) -> asio::awaitable<void> {
      waits_.push_back(static_cast<int>(delay.count()));
      co_return;
    };
    run_awaitable(advertise_agent_types(cloud_, std::move(types), state_, sleep));
  }
  std::shared_ptr<FakeBackend> cloud_ = std::make_shared<FakeBackend>();
  std::shared_ptr<SharedAgentTypesAdvertise> state_ = std::make_shared<SharedAgentTypesAdvertise>();
  std::vector<int> waits_;
};

TEST_F(Advertise, TwelveFailuresWait422SecondsAndGiveUpWithTheError) {
  LogCapture logs;
  cloud_->fail("ensure_agent_types", BackendError::not_found("no agents table"));
  run({"pi", "codex"});
  // The wait doubles from 2 to 32 seconds and is then capped at 60 instead of 64: 62 seconds for
  // the first five and 6 times 60 after them give 422. Twelve tries have only eleven waits, as
  // none follows the last.
  EXPECT_EQ(waits_, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60, 60}));
  EXPECT_EQ(std::accumulate(waits_.begin(), waits_.end(), 0), 422);
  EXPECT_EQ(cloud_->calls().size(), 12u);
  EXPECT_EQ(cloud_->calls()[0], "ensure_agent_types:pi,codex;pi");
  // The twelfth failure logs the giving up in place of another retry line.
  EXPECT_EQ(logs.count("cloud agents.agent_types advertise failed; retrying"), 11);
  EXPECT_EQ(logs.count("error cloud agents.agent_types advertise failed; giving up after retries"), 1);
  AgentTypesAdvertise state = state_->get();
  EXPECT_FALSE(state.advertised);
  EXPECT_EQ(state.last_error, BackendError::not_found("no agents table").message());
}

TEST_F(Advertise, SuccessSetsAdvertisedAndClearsTheLastError) {
  // An old error is put in first, so that its clearing can be seen.
  state_->set(AgentTypesAdvertise{.advertised = false, .last_error = "old"});
  LogCapture logs;
  cloud_->succeed("ensure_agent_types");
  run({});
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ(cloud_->calls(), std::vector<std::string>{"ensure_agent_types:;<none>"});
  EXPECT_EQ(state_->get().advertised, true);
  EXPECT_EQ(state_->get().last_error, std::nullopt);
  EXPECT_EQ(logs.count("advertised agent backend types to cloud"), 1);
}

TEST(ClientVersionReport, FailureIsLoggedOnce) {
  LogCapture logs;
  auto cloud = std::make_shared<FakeBackend>();
  cloud->fail("report_client_version", BackendError::not_found("gone"));
  run_awaitable(report_client_version(cloud, "dev-1"));
  // A single recorded call shows that a failed report is not tried again.
  EXPECT_EQ(cloud->calls(), std::vector<std::string>{"report_client_version:dev-1"});
  EXPECT_EQ(
      logs.count("failed to report daemon client version: " + BackendError::not_found("gone").message()), 1);
}

}  // namespace
}  // namespace keshd::daemon::server::periodic
