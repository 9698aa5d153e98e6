#include "daemon/server/mqtt_restore/first_generation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::mqtt_restore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The restore and the supervisor link, scripted and recorded.
struct Script {
  enum class Restore { Succeeds, Fails, Hangs };
  Restore restore = Restore::Succeeds;
  bool accept = true;
  std::vector<std::string> calls;

  mqtt_inbound::GenerationRestore restorer() {
    return mqtt_inbound::GenerationRestore{
        .mqtt_resubscribe_after_connack =
            [this](std::string_view context, std::uint64_t generation,
                   std::uint64_t worker) -> asio::awaitable<std::expected<void, std::string>> {
          calls.push_back("restore " + std::string(context) + " " + std::to_string(generation) + "/" +
                          std::to_string(worker));
          if (restore == Restore::Fails) co_return std::unexpected(std::string("stale MQTT generation"));
          if (restore == Restore::Hangs) {
            asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
            co_await timer.async_wait(asio::use_awaitable);
          }
          co_return std::expected<void, std::string>{};
        },
        .restore_mqtt_session_live_subscriptions = [this]() -> asio::awaitable<void> {
          calls.push_back("live subscriptions");
          co_return;
        },
    };
  }

  mqtt_inbound::MqttLink link() {
    mqtt_inbound::MqttLink link;
    link.mark_generation_ready = [this](std::uint64_t generation,
                                        std::uint64_t worker) -> asio::awaitable<bool> {
      calls.push_back("ready " + std::to_string(generation) + "/" + std::to_string(worker));
      co_return accept;
    };
    link.request_rebuild_for_generation = [this](std::uint64_t generation, std::uint64_t worker,
                                                 std::string reason) -> asio::awaitable<void> {
      calls.push_back("rebuild " + std::to_string(generation) + "/" + std::to_string(worker) + ": " + reason);
      co_return;
    };
    return link;
  }
};

bool run_first(Script& script, std::chrono::milliseconds limit = 1s) {
  asio::io_context io;
  const mqtt_inbound::GenerationRestore restore = script.restorer();
  const mqtt_inbound::MqttLink link = script.link();
  return keshd::testing::drive(
      io, keshd::testing::spawn(io, restore_first_generation(restore, link, 1, 0, limit)));
}

TEST(FirstGeneration, ARestoredAndAcceptedGenerationListensAndRestoresLiveSubscriptions) {
  keshd::testing::LogCapture logs;
  Script script;
  EXPECT_TRUE(run_first(script));
  EXPECT_EQ(script.calls,
            (std::vector<std::string>{"restore initial 1/0", "ready 1/0", "live subscriptions"}));
  EXPECT_EQ(logs.count("MQTT connected, listening for commands"), 1);
}

TEST(FirstGeneration, AFailedTimedOutOrRefusedRestoreAsksForANewGeneration) {
  struct Case {
    Script::Restore restore;
    bool accept;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Script::Restore::Fails, true, {"restore initial 1/0", "rebuild 1/0: stale MQTT generation"}},
      {Script::Restore::Hangs, true, {"restore initial 1/0", "rebuild 1/0: MQTT state restore timed out"}},
      {Script::Restore::Succeeds,
       false,
       {"restore initial 1/0", "ready 1/0", "rebuild 1/0: initial MQTT subscription/state restore failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls.back());
    Script script{.restore = c.restore, .accept = c.accept};
    EXPECT_FALSE(run_first(script, 50ms));
    EXPECT_EQ(script.calls, c.calls);
  }
}

}  // namespace
}  // namespace keshd::daemon::server::mqtt_restore
