/*
 * Handles one supervisor event at a time and tells the main loop whether to go on. A restored
 * subscription set takes the long path: on_subscriptions_ready calls restore_generation, which
 * runs the resubscribe under a time limit through bounded_restore. Failures travel back up as an
 * optional reason text, where none means success, and end in a rebuild request. The pair of
 * generation and worker generation from the event is passed unchanged to the resubscribe, the
 * confirmation and the rebuild request, so all of them speak of the same connection.
 */
#include "daemon/server/mqtt_inbound/generation_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "quorval/async/race.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::mqtt_inbound {
namespace {

namespace asio = boost::asio;
namespace event = mqtt::supervisor::supervisor_event;
using Restored = std::expected<void, std::string>;

constexpr std::string_view kLogTarget = "keshd::daemon::server::mqtt_inbound";
// With as_tuple the timer's error code arrives as a value. A wait cancelled because the restore
// finished first therefore does not throw.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The reconnect restore within `limit`; none when the time ran out (the
// restore is then cancelled).
asio::awaitable<std::optional<Restored>> bounded_restore(const GenerationRestore& restore,
                                                         std::uint64_t generation,
                                                         std::uint64_t worker_generation,
                                                         std::chrono::milliseconds limit) {
  // The limit starts counting here, before the restore runs, since an awaitable does no work until
  // it is awaited.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::awaitable<Restored> restoring =
      restore.mqtt_resubscribe_after_connack(kReconnectContext, generation, worker_generation);
  auto raced = co_await quorval::async::race(std::move(restoring), timer.async_wait(kUseTuple));
  // The index follows the argument order of race: 0 is the restore, whose own success or error is
  // passed on, and anything else means the timer won. Swapping the arguments would swap these
  // meanings.
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

// The reason to rebuild the generation, or none once it is confirmed and
// its live subscriptions are restored.
asio::awaitable<std::optional<std::string>> restore_generation(const GenerationRestore& restore,
                                                               const MqttLink& link, std::uint64_t generation,
                                                               std::uint64_t worker_generation,
                                                               std::chrono::milliseconds limit) {
  std::optional<Restored> restored = co_await bounded_restore(restore, generation, worker_generation, limit);
  // Two layers are unpacked in order: an empty optional is a timeout, while a present result may
  // still hold an error, whose text becomes the rebuild reason. The optional must be tested before
  // it is dereferenced.
  if (!restored) co_return std::string(kRestoreTimedOut);
  if (!*restored) co_return std::move(restored->error());
  // The generation is confirmed only after the resubscribe succeeded. `limit` covers the
  // resubscribe alone; neither this wait nor the live subscription restore below is bounded by it.
  const bool confirmed = co_await link.mark_generation_ready(generation, worker_generation);
  if (!confirmed) co_return std::string(kRestoreUnconfirmed);
  log::info(kLogTarget, "MQTT generation readiness acknowledged",
            {{"generation", std::to_string(generation)}});
  // Runs only for a confirmed generation, and it hands back no result, so it cannot supply a
  // reason for a rebuild.
  co_await restore.restore_mqtt_session_live_subscriptions();
  co_return std::nullopt;
}

asio::awaitable<void> on_subscriptions_ready(const event::SubscriptionsRestored& ready,
                                             const GenerationRestore& restore, const MqttLink& link,
                                             std::chrono::milliseconds limit) {
  log::info(kLogTarget, "MQTT subscriptions ready; restoring daemon state",
            {{"generation", std::to_string(ready.generation)}});
  std::optional<std::string> failure =
      co_await restore_generation(restore, link, ready.generation, ready.worker_generation, limit);
  if (!failure) co_return;
  // The warning carries only the generation; the reason goes to the supervisor with the request.
  // For example, a resubscribe still running after the default 15,000 ms sends kRestoreTimedOut as
  // that reason.
  log::warn(kLogTarget, "MQTT state restore failed; requesting generation rebuild",
            {{"generation", std::to_string(ready.generation)}});
  co_await link.request_rebuild_for_generation(ready.generation, ready.worker_generation,
                                               std::move(*failure));
}

}  // namespace

// `received` is held by value, so the pointers from get_if stay valid while the restore is
// suspended. The restore is awaited in place: the caller gets its answer only once the restore,
// and a rebuild request if one was needed, has finished.
asio::awaitable<LoopNext> handle_generation_event(mqtt::supervisor::MqttSupervisorEvent received,
                                                  const GenerationRestore& restore, const MqttLink& link,
                                                  std::chrono::milliseconds restore_limit) {
  if (auto* connected = std::get_if<event::TransportConnected>(&received)) {
    log::info(kLogTarget, "MQTT generation transport connected; worker is restoring subscriptions",
              {{"generation", std::to_string(connected->generation)}});
  } else if (auto* ready = std::get_if<event::SubscriptionsRestored>(&received)) {
    co_await on_subscriptions_ready(*ready, restore, link, restore_limit);
  } else if (auto* business = std::get_if<event::GenerationReady>(&received)) {
    log::info(kLogTarget, "MQTT generation ready for business traffic",
              {{"generation", std::to_string(business->generation)}});
  } else if (auto* lost = std::get_if<event::TransportLost>(&received)) {
    log::warn(kLogTarget, "MQTT generation disconnected; recovery is owned by supervisor",
              {{"generation", std::to_string(lost->generation)}, {"reason", lost->reason}});
  } else if (auto* rebuilt = std::get_if<event::GenerationStarted>(&received)) {
    log::info(kLogTarget, "MQTT generation rebuilt",
              {{"generation", std::to_string(rebuilt->generation)}, {"reason", rebuilt->reason}});
  } else {
    // Every event kind without a branch above ends here, so a newly added kind would stop the loop
    // until it gets its own branch.
    co_return LoopNext::Stop;
  }
  // Also reached after a failed restore, because the rebuild request has already been made by
  // then.
  co_return LoopNext::Continue;
}

}  // namespace keshd::daemon::server::mqtt_inbound

#pragma GCC diagnostic pop
