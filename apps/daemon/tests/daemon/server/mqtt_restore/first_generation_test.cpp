/*
 * Runs restore_first_generation against scripted neighbours, as generation 1 with worker
 * generation 0. It returns true when the generation was restored, accepted and given its live
 * subscriptions, and false when it had to ask for a rebuild. The tests compare that answer with
 * the ordered list of calls the script recorded.
 */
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

#include "daemon/server/mqtt_inbound/scripted_restore.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::mqtt_restore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Script = mqtt_inbound::scripted::ScriptedRestore;

// Drives the coroutine to its end on a private io_context. The script is taken by reference
// because its callbacks write into it, and the caller reads the calls afterwards.
bool run_first(Script& script, std::chrono::milliseconds limit = 1s) {
  asio::io_context io;
  const mqtt_inbound::GenerationRestore restore = script.restorer();
  const mqtt_inbound::MqttLink link = script.link();
  return keshd::testing::drive(
      io, keshd::testing::spawn(io, restore_first_generation(restore, link, 1, 0, "actor-7", limit)));
}

TEST(FirstGeneration, ARestoredAndAcceptedGenerationListensAndRestoresLiveSubscriptions) {
  keshd::testing::LogCapture logs;
  Script script;
  EXPECT_TRUE(run_first(script));
  // The first generation restores under the context "initial", where later ones use
  // "auto-reconnect".
  EXPECT_EQ(script.calls,
            (std::vector<std::string>{"resubscribe initial 1/0", "mark ready 1/0", "live subscriptions"}));
  EXPECT_EQ(logs.count("MQTT connected, listening for commands actor_id=actor-7"), 1);
}

TEST(FirstGeneration, AFailedTimedOutOrRefusedRestoreAsksForANewGeneration) {
  struct Case {
    Script::Restore restore;
    bool accept;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Script::Restore::Fails,
       true,
       {"resubscribe initial 1/0", "rebuild 1/0 broker refused kesh/t/a/inbox"}},
      {Script::Restore::Hangs, true, {"resubscribe initial 1/0", "rebuild 1/0 MQTT state restore timed out"}},
      {Script::Restore::Succeeds,
       false,
       {"resubscribe initial 1/0", "mark ready 1/0",
        "rebuild 1/0 initial MQTT subscription/state restore failed"}},
  };
  for (const Case& c : cases) {
    // Each case ends in a different rebuild line, so the last call is enough to name the case that
    // failed.
    SCOPED_TRACE(c.calls.back());
    Script script{.restore = c.restore, .confirm = c.accept};
    // The 50 ms limit keeps the hanging case short, as its scripted wait is 30 seconds.
    EXPECT_FALSE(run_first(script, 50ms));
    EXPECT_EQ(script.calls, c.calls);
  }
}

}  // namespace
}  // namespace keshd::daemon::server::mqtt_restore
