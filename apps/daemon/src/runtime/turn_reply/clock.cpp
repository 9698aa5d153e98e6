#include "runtime/turn_reply/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace keshd::runtime::turn_reply {
namespace {

namespace asio = boost::asio;

class SteadyTurnClock final : public TurnClock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // A cancelled wait ends early, which is all a caller asks of it.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

TurnClock& steady_turn_clock() {
  static SteadyTurnClock clock;
  return clock;
}

}  // namespace keshd::runtime::turn_reply
