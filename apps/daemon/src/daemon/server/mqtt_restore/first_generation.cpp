/*
 * Races the first restore against a timer and folds each way it can fail into one optional reason
 * text, so a timeout, a restore error and a refused readiness share a single branch that asks for
 * a rebuild and yields false. The steps run in a fixed order: restore, readiness, live
 * subscriptions. A failed restore ends the chain, so readiness is not requested for a
 * half-restored generation.
 */
#include "daemon/server/mqtt_restore/first_generation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "daemon/server/mqtt_restore/restore.hpp"
#include "quorval/async/race.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::mqtt_restore {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "keshd::daemon::server::mqtt_restore";

// The reason to rebuild, or none once the generation is ready.
asio::awaitable<std::optional<std::string>> restore_and_confirm(
    const mqtt_inbound::GenerationRestore& restore, const mqtt_inbound::MqttLink& link,
    std::uint64_t generation, std::uint64_t worker_generation, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::awaitable<RestoreResult> restoring =
      restore.mqtt_resubscribe_after_connack(kInitialContext, generation, worker_generation);
  // Index 0 carries the restore's result; index 1 means the timer ended first. as_tuple hands the
  // timer's error code back as a value, so the wait itself does not throw.
  auto raced = co_await quorval::async::race(std::move(restoring),
                                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::string(mqtt_inbound::kRestoreTimedOut);
  RestoreResult restored = std::move(std::get<0>(raced));
  if (!restored) co_return std::move(restored.error());
  // Runs outside the race: `limit` bounds the restore, not the wait for the supervisor's answer.
  const bool ready = co_await link.mark_generation_ready(generation, worker_generation);
  if (!ready) co_return std::string(kInitialRestoreFailed);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<bool> restore_first_generation(const mqtt_inbound::GenerationRestore& restore,
                                               const mqtt_inbound::MqttLink& link, std::uint64_t generation,
                                               std::uint64_t worker_generation, std::string_view actor_id,
                                               std::chrono::milliseconds limit) {
  std::optional<std::string> failure =
      co_await restore_and_confirm(restore, link, generation, worker_generation, limit);
  if (failure) {
    // The restore's own error text travels on as the rebuild reason; false tells the caller that
    // this generation is given up.
    co_await link.request_rebuild_for_generation(generation, worker_generation, std::move(*failure));
    co_return false;
  }
  log::info(kLogTarget, "MQTT connected, listening for commands", {{"actor_id", std::string(actor_id)}});
  // Comes after readiness and yields no value, so a live subscription that fails there does not
  // undo the accepted generation.
  co_await restore.restore_mqtt_session_live_subscriptions();
  co_return true;
}

}  // namespace keshd::daemon::server::mqtt_restore
