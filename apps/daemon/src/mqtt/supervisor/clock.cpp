#include "mqtt/supervisor/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/supervisor/worker_types.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;

class SystemLinkClock final : public LinkClock {
 public:
  Monotonic::time_point monotonic_now() const override { return Monotonic::now(); }
  std::uint64_t wall_ms() const override { return MqttHeartbeat::now_ms(); }
  TimePoint utc_now() const override { return Clock::now(); }

  asio::awaitable<bool> sleep_until(Monotonic::time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }
};

}  // namespace

std::shared_ptr<LinkClock> system_link_clock() {
  return std::make_shared<SystemLinkClock>();
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
