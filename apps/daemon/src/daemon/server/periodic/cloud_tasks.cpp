/*
 * Runs the daemon's calls to the cloud backend as coroutines that turn failures into log lines
 * instead of passing them to their caller. The heartbeat repeats through run_every, the
 * advertisement retries with growing delays until it succeeds or runs out of attempts, and the
 * version report is tried once. Only the advertisement also writes its result to shared state.
 */
#include "daemon/server/periodic/cloud_tasks.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "core/log.hpp"
#include "daemon/server/periodic/every.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::periodic {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::periodic";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

}  // namespace

// The tick borrows `backend` by reference; that holds because this coroutine's frame owns the
// pointer and stays suspended here while run_every runs. A failed beat is not retried before the
// next tick.
asio::awaitable<void> run_cloud_heartbeat(std::shared_ptr<backend::Backend> backend,
                                          std::chrono::steady_clock::duration period) {
  co_await run_every(period, [&backend]() -> asio::awaitable<void> {
    auto beat = co_await backend->heartbeat();
    if (!beat) log::warn(kLogTarget, "cloud heartbeat error: " + beat.error().message());
  });
}

asio::awaitable<void> sleep_on_timer(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> advertise_agent_types(std::shared_ptr<backend::Backend> backend,
                                            std::vector<std::string> types,
                                            std::shared_ptr<SharedAgentTypesAdvertise> state, Sleep sleep) {
  std::optional<std::string> default_type;
  // An empty list is still advertised, with no default type.
  if (!types.empty()) default_type = types.front();
  std::chrono::seconds delay = kAdvertiseFirstDelay;
  // With the default constants, failures are followed by waits of 2, 4, 8, 16 and 32 s, then six
  // of 60 s: 11 waits, 422 s in all, besides the time the calls take.
  for (int attempt = 1; attempt <= kAdvertiseAttempts; ++attempt) {
    auto advertised = co_await backend->ensure_agent_types(types, default_type);
    if (advertised) {
      log::info(kLogTarget, "advertised agent backend types to cloud",
                {{"types", joined(types)}, {"default", default_type.value_or("")}});
      state->set(AgentTypesAdvertise{.advertised = true, .last_error = std::nullopt});
      co_return;
    }
    std::string error = advertised.error().message();
    // Set on each failure, not just the last, so readers of the state see the current error while
    // retries go on; a later success clears it.
    state->set(AgentTypesAdvertise{.advertised = false, .last_error = error});
    // Checked before the sleep, so the last failure ends the task without another wait.
    if (attempt == kAdvertiseAttempts) {
      log::error(kLogTarget, "cloud agents.agent_types advertise failed; giving up after retries",
                 {{"error", error}});
      co_return;
    }
    log::warn(kLogTarget, "cloud agents.agent_types advertise failed; retrying",
              {{"attempt", std::to_string(attempt)}, {"error", error}});
    co_await sleep(delay);
    delay = std::min(delay * 2, kAdvertiseMaxDelay);
  }
}

asio::awaitable<void> report_client_version(std::shared_ptr<backend::Backend> backend,
                                            std::string device_id) {
  auto reported = co_await backend->report_client_version(device_id);
  if (!reported)
    log::warn(kLogTarget, "failed to report daemon client version: " + reported.error().message());
}

}  // namespace keshd::daemon::server::periodic

#pragma GCC diagnostic pop
