/*
 * Supplies the restore callbacks and the supervisor link that generation tests pass to the code
 * under test, with no broker behind them. Both come from one script object and append to the same
 * calls list, so a test can check the order of steps across the two. The lambdas capture this, so
 * the script must stay in place and outlive whatever restorer() and link() returned.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/server/mqtt_inbound/link.hpp"

namespace keshd::daemon::server::mqtt_inbound::scripted {

namespace asio = boost::asio;
// The neighbours of a generation restore, scripted and recorded: the
// restore succeeds, fails or hangs, the supervisor confirms readiness or
// not, and every call is noted in order.
struct ScriptedRestore {
  enum class Restore { Succeeds, Fails, Hangs };
  // Read when the callback runs, not when restorer() is called, so a test may still change it in
  // between.
  Restore restore = Restore::Succeeds;
  bool confirm = true;

  std::vector<std::string> calls;

  GenerationRestore restorer() {
    return GenerationRestore{
        .mqtt_resubscribe_after_connack =
            [this](std::string_view context, std::uint64_t generation,
                   std::uint64_t worker_generation) -> asio::awaitable<std::expected<void, std::string>> {
          // Noted before the outcome is chosen, so a failing or hanging restore shows up in the
          // list too.
          calls.push_back("resubscribe " + std::string(context) + " " + std::to_string(generation) + "/" +
                          std::to_string(worker_generation));
          if (restore == Restore::Fails)
            co_return std::unexpected(std::string("broker refused kesh/t/a/inbox"));
          if (restore == Restore::Hangs) {
            // Far longer than the 50 ms limit the timeout tests pass, so the caller's limit ends
            // the wait. Without a limit the restore would succeed after 30 seconds.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(30));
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

  // Sets just the two callbacks a restore needs; other members of MqttLink keep their defaults.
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
};

}  // namespace keshd::daemon::server::mqtt_inbound::scripted
