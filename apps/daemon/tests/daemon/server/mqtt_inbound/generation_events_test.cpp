/*
 * Feeds single supervisor events to handle_generation_event and checks the LoopNext it returns,
 * the log lines it writes and the calls it makes on its neighbours. A SubscriptionsRestored event
 * drives resubscribe, mark ready and live subscriptions in that order, and a failure on the way
 * ends in a rebuild request instead. The other events make no calls at all, and Stopped alone ends
 * the loop. Each case gets fresh scripted neighbours and its own io_context, so nothing carries
 * over between cases.
 */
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

#include "daemon/server/mqtt_inbound/scripted_restore.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::mqtt_inbound {
namespace {

namespace asio = boost::asio;
namespace event = mqtt::supervisor::supervisor_event;
using mqtt::supervisor::MqttSupervisorEvent;
using namespace std::chrono_literals;

// Set restore and confirm before calling handle(), since the scripted callbacks read them while
// the coroutine runs.
struct Neighbours : scripted::ScriptedRestore {
  LoopNext handle(MqttSupervisorEvent received, std::chrono::milliseconds limit = kRestoreTimeLimit) {
    asio::io_context io;
    // Kept as named locals until drive returns, so a coroutine that holds references to them never
    // outlives them.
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
  // The event's {4, 2} is noted as 4/2, generation first and worker generation second.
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
  // Hangs waits 30 seconds against the 50 ms limit below, so the rebuild carries the timeout text.
  // Fails passes the restore's own error on as the reason, and an unconfirmed generation gets a
  // general text.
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
    // Failure still returns Continue: the rebuild is requested through the link, not by ending the
    // loop.
    EXPECT_EQ(neighbours.handle(event::SubscriptionsRestored{5, 1}, 50ms), LoopNext::Continue);
    EXPECT_EQ(neighbours.calls, c.calls);
    EXPECT_EQ(log.count("warning MQTT state restore failed; requesting generation rebuild generation=5"), 1)
        << log.text();
    // Matters most for the unconfirmed case, where mark ready was called but answered false.
    EXPECT_EQ(log.count("readiness acknowledged"), 0) << log.text();
  }
}

TEST(GenerationEvents, OtherEventsOnlyLogAndStoppedEndsTheLoop) {
  struct Case {
    MqttSupervisorEvent received;
    std::vector<std::string> lines;
    LoopNext next;
  };
  // A reason with a space in it is logged in quotes ("keep-alive timeout"), a single word such as
  // stalled without them.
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
