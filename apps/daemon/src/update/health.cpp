#include "update/health.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/text.hpp"
#include "quorval/types/log.hpp"
#include "update/boot_check.hpp"

namespace keshd::update {
namespace {

namespace asio = boost::asio;

// The mark reads and writes files; it stays off the server's threads.
asio::thread_pool& health_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

asio::awaitable<void> health_task(Layout layout, std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  // Handed off with nothing to answer: the server's io_context may be gone
  // by the time the mark is written.
  asio::post(health_pool(), [layout = std::move(layout)] { mark_boot_healthy(layout); });
}

}  // namespace

std::chrono::seconds health_delay_from(std::optional<std::string_view> value) {
  if (!value) return kHealthDelay;
  const std::string_view text = text::trim(*value);
  std::uint32_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return kHealthDelay;
  return std::chrono::seconds(seconds);
}

std::chrono::seconds health_delay() {
  const char* value = std::getenv("KESHD_UPDATE_HEALTH_SECS");
  return health_delay_from(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

void spawn_health_task(const asio::any_io_executor& executor, Layout layout, std::chrono::seconds delay) {
  asio::co_spawn(executor, health_task(std::move(layout), delay), [](const std::exception_ptr& failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      // An ended io_context cancels the wait; anything else is a bug, dropped.
      quorval::types::log::warn("keshd::self_update", "the health task failed", {{"error", error.what()}});
    } catch (...) {
    }
  });
}

}  // namespace keshd::update
