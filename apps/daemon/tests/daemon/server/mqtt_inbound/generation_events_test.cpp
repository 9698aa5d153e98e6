#include "daemon/server/mqtt_inbound/generation_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::mqtt_inbound {
namespace {

namespace asio = boost::asio;
namespace event = mqtt::supervisor::supervisor_event;
using mqtt::supervisor::MqttSupervisorEvent;
using namespace std::chrono_literals;

// The neighbours of a generation restore, scripted and recorded.
struct Neighbours {
  enum class Restore { Succeeds, Fails, Hangs };
  Restore restore = Restore::Succeeds;
  bool confirm = true;

  std::vector<std::string> calls;

  GenerationRestore restorer() {
    return GenerationRestore{
        .mqtt_resubscribe_after_connack =
            [this](std::string_view context, std::uint64_t generation,
                   std::uint64_t worker_generation) -> asio::awaitable<std::expected<void, std::string>> {
          calls.push_back("resubscribe " + std::string(context) + " " + std::to_string(generation) + "/" +
                          std::to_string(worker_generation));
          if (restore == Restore::Fails)
            co_return std::unexpected(std::string("broker refused kesh/t/a/inbox"));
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

  MqttLink link() {
    MqttLink link;
    link.mark_generation_ready = [this](std::uint64_t generation,
                                        std::uint64_t worker_generation) -> asio::awaitable<bool> {
      calls.push_back("mark ready " + std::to_string(generation) + "/" + std::to_string(worker_generation));
      co_return confirm;
    };
    link.request_rebuild_for_generation = [this](std::uint64_t generation, std::uint64_t worker_generation,
                                                 std::string reason) -> asio::awaitable<void> {
      calls.push_back("rebuild " + std::to_string(generation) + "/" + std::to_string(worker_generation) +
                      " " + reason);
      co_return;
    };
    return link;
  }

  LoopNext handle(MqttSupervisorEvent received, std::chrono::milliseconds limit = kRestoreTimeLimit) {
    asio::io_context io;
    const GenerationRestore restore_now = restorer();
    const MqttLink link_now = link();
    auto task =
        testing::spawn(io, handle_generation_event(std::move(received), restore_now, link_now, limit));
    return testing::drive(io, task);
  }
};

TEST(GenerationEvents, ARestoredAndConfirmedGenerationGetsItsLiveSubscriptionsBack) {
  testing::LogCapture log;
  Neighbours neighbours;
  EXPECT_EQ(neighbours.handle(event::SubscriptionsRestored{4, 2}), LoopNext::Continue);
  EXPECT_EQ(neighbours.calls, (std::vector<std::string>{"resubscribe auto-reconnect 4/2", "mark ready 4/2",
                                                        "live subscriptions"}));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info MQTT subscriptions ready; restoring daemon state generation=4",
                                      "info MQTT generation readiness acknowledged generation=4"}));
}

TEST(GenerationEvents, AFailedTimedOutOrUnconfirmedRestoreAsksForOneRebuild) {
  struct Case {
    Neighbours::Restore restore;
    bool confirm;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Neighbours::Restore::Fails,
       true,
       {"resubscribe auto-reconnect 5/1", "rebuild 5/1 broker refused kesh/t/a/inbox"}},
      {Neighbours::Restore::Hangs,
       true,
       {"resubscribe auto-reconnect 5/1", "rebuild 5/1 MQTT state restore timed out"}},
      {Neighbours::Restore::Succeeds,
       false,
       {"resubscribe auto-reconnect 5/1", "mark ready 5/1",
        "rebuild 5/1 MQTT subscription/state restore failed"}},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Neighbours neighbours;
    neighbours.restore = c.restore;
    neighbours.confirm = c.confirm;
    EXPECT_EQ(neighbours.handle(event::SubscriptionsRestored{5, 1}, 50ms), LoopNext::Continue);
    EXPECT_EQ(neighbours.calls, c.calls);
    EXPECT_EQ(log.count("warning MQTT state restore failed; requesting generation rebuild generation=5"), 1)
        << log.text();
    EXPECT_EQ(log.count("readiness acknowledged"), 0) << log.text();
  }
}

TEST(GenerationEvents, OtherEventsOnlyLogAndStoppedEndsTheLoop) {
  struct Case {
    MqttSupervisorEvent received;
    std::vector<std::string> lines;
    LoopNext next;
  };
  const std::vector<Case> cases = {
      {event::TransportConnected{3, 1},
       {"info MQTT generation transport connected; worker is restoring subscriptions generation=3"},
       LoopNext::Continue},
      {event::GenerationReady{3, 1},
       {"info MQTT generation ready for business traffic generation=3"},
       LoopNext::Continue},
      {event::TransportLost{3, 1, "keep-alive timeout"},
       {"warning MQTT generation disconnected; recovery is owned by supervisor generation=3 "
        "reason=\"keep-alive "
        "timeout\""},
       LoopNext::Continue},
      {event::GenerationStarted{3, 2, "stalled"},
       {"info MQTT generation rebuilt generation=3 reason=stalled"},
       LoopNext::Continue},
      {event::Stopped{}, {}, LoopNext::Stop},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Neighbours neighbours;
    EXPECT_EQ(neighbours.handle(c.received), c.next);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_TRUE(neighbours.calls.empty());
  }
}

}  // namespace
}  // namespace keshd::daemon::server::mqtt_inbound
