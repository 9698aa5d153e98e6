#include "runtime/sweeper.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "config/daemon_config.hpp"
#include "core/log.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "keshd::runtime::sweeper";

}  // namespace

SweeperSettings SweeperSettings::from_values(std::optional<std::uint64_t> idle_runtime_timeout_secs,
                                             std::optional<std::uint64_t> max_attachments) {
  SweeperSettings settings;
  settings.idle_threshold_secs = idle_runtime_timeout_secs.value_or(kDefaultIdleRuntimeTimeoutSecs);
  const std::uint64_t limit = std::max<std::uint64_t>(max_attachments.value_or(kDefaultMaxAttachments), 1);
  settings.max_attachments = static_cast<std::size_t>(limit);
  return settings;
}

SweeperSettings SweeperSettings::from_config(const config::DaemonConfig& config) {
  return from_values(config.idle_runtime_timeout_secs, config.max_attachments);
}

asio::awaitable<void> sweep_runtimes(RuntimeManager& manager, const SweeperSettings& settings,
                                     std::int64_t now) {
  co_await manager.release_stuck_tool_turns(now);
  manager.evict_idle(now, settings.idle_threshold_secs);
  co_await manager.evict_over_capacity(settings.max_attachments);
}

asio::awaitable<void> run_runtime_sweeper(RuntimeManager& manager, ManagerLock lock, SweeperSettings settings,
                                          std::function<std::int64_t()> now) {
  log::info(kLogTarget, "attachment detach policy active",
            {{"threshold_secs", std::to_string(settings.idle_threshold_secs)},
             {"max_attachments", std::to_string(settings.max_attachments)}});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::shared_ptr<void> held = co_await lock();
      // No guard: the wait for the lock was given up.
      if (!held) co_return;
      co_await sweep_runtimes(manager, settings, now());
    }
    // Ticks keep their 60 s rhythm; a late one fires at once.
    next += kSweepInterval;
    timer.expires_at(next);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

}  // namespace keshd::runtime

#pragma GCC diagnostic pop
