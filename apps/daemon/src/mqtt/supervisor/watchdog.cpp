#include "mqtt/supervisor/watchdog.hpp"

#include <random>
#include <string>

#include "core/log.hpp"
#include "quorval/async/race.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "keshd::mqtt::supervisor";

// A clock set backwards gives an age of 0.
std::uint64_t age(std::uint64_t now_ms, std::uint64_t since_ms) {
  return now_ms > since_ms ? now_ms - since_ms : 0;
}

// The stop one-shot has fired, or its sender is gone.
bool stop_signalled(core::sync::Receiver<std::monostate>& stop) {
  auto received = stop.try_receive();
  return received.has_value() || received.error() == core::sync::TryReceiveError::Closed;
}

}  // namespace

std::optional<WatchdogFinding> watchdog_tick(WatchdogState& state, const MqttHeartbeat& heartbeat,
                                             std::uint64_t now_ms, Monotonic::time_point monotonic_now) {
  const std::uint64_t beat_age = age(now_ms, heartbeat.last_beat_ms.load());
  if (beat_age >= kHeartbeatDelayWarningMs &&
      (!state.last_delay_warning ||
       std::chrono::duration_cast<std::chrono::seconds>(monotonic_now - *state.last_delay_warning) >=
           kHeartbeatDelayWarningSpacing)) {
    log::warn(
        kLogTarget,
        "MQTT worker heartbeat is delayed; this is a task-liveness warning, not an idle-connection failure",
        {{"age_ms", std::to_string(beat_age)}});
    state.last_delay_warning = monotonic_now;
  }

  std::optional<WatchdogFinding> finding;
  const std::uint64_t pending_since = heartbeat.poll_pending_since_ms.load();
  const std::uint64_t poll_age = age(now_ms, pending_since);
  if (pending_since != 0 && poll_age >= kPollPendingNoticeMs) {
    log::debug(kLogTarget,
               "MQTT eventloop poll is pending; an idle connection is expected to have no MQTT events",
               {{"age_ms", std::to_string(poll_age)}});
    if (poll_age >= kWatchdogRecoveryMs) finding = WatchdogFinding{poll_age, kPollPendingReason};
  }
  if (!finding && beat_age >= kWatchdogRecoveryMs)
    finding = WatchdogFinding{beat_age, kHeartbeatStalledReason};

  if (!finding) {
    state.rebuild_requested_at.reset();
    return std::nullopt;
  }
  if (state.rebuild_requested_at) return std::nullopt;  // one request per episode
  return finding;
}

asio::awaitable<void> mqtt_watchdog(std::shared_ptr<MqttHeartbeat> heartbeat,
                                    core::sync::Sender<MqttControl> control,
                                    core::sync::Receiver<std::monostate> stop,
                                    std::shared_ptr<LinkClock> clock) {
  std::minstd_rand random(std::random_device{}());
  WatchdogState state;
  // The first tick is immediate; ticks missed while the task was busy come
  // one after another.
  Monotonic::time_point next_tick = clock->monotonic_now();
  for (;;) {
    const bool tick_due = clock->monotonic_now() >= next_tick;
    // Both ready: either may go first.
    const bool stop_first = !tick_due || (random() & 1) != 0;
    if (stop_first && stop_signalled(stop)) co_return;
    if (!tick_due) {
      auto woken = co_await quorval::async::race(stop.receive(), clock->sleep_until(next_tick));
      // The stop one-shot ended in some way, or this task was cancelled.
      if (woken.index() == 0 || !std::get<1>(woken)) co_return;
      continue;
    }
    next_tick += kWatchdogTick;

    std::optional<WatchdogFinding> finding =
        watchdog_tick(state, *heartbeat, clock->wall_ms(), clock->monotonic_now());
    if (!finding) continue;
    log::warn(kLogTarget,
              "MQTT worker exceeded the watchdog recovery bound; requesting controlled generation rebuild",
              {{"age_ms", std::to_string(finding->age_ms)}, {"reason", std::string(finding->reason)}});
    MqttControl request = control::Rebuild{std::string(finding->reason)};
    auto sent = co_await control.send(std::move(request));
    // A supervisor that has ended gets the request again on the next tick.
    if (sent) state.rebuild_requested_at = clock->monotonic_now();
  }
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
